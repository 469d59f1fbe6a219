// A value that one thread replaces whole while others read it: a reader gets the snapshot that
// was in force and keeps it as long as it likes.
#pragma once

#include <memory>
#include <mutex>

namespace vaneproxy {

// A mutex rather than std::atomic<std::shared_ptr>: libstdc++ 12 builds the latter on a lock bit
// and fences that ThreadSanitizer cannot follow, so every use would be reported as a race. The
// lock is held only to copy a pointer.
template <class T>
class Published {
 public:
  explicit Published(std::shared_ptr<const T> initial = nullptr) : value_(std::move(initial)) {}

  std::shared_ptr<const T> load() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void store(std::shared_ptr<const T> value) {
    std::lock_guard lock(mutex_);
    value_.swap(value);
    // The old value is released after the lock, by `value`'s destructor.
  }
  // Stores `value` and returns the value it replaces.
  std::shared_ptr<const T> exchange(std::shared_ptr<const T> value) {
    std::lock_guard lock(mutex_);
    value_.swap(value);
    return value;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const T> value_;
};

}  // namespace vaneproxy
