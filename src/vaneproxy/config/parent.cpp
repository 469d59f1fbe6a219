#include "vaneproxy/config/parent.hpp"

#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <stdexcept>

namespace vaneproxy {

bool LoopGate::post(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  if (!loop_) return false;
  asio::post(*loop_, std::move(fn));
  return true;
}

void LoopGate::close() {
  std::lock_guard lock(mutex_);
  loop_ = nullptr;
}

void task_cancel(LoopGate& loop, const TaskHandle& task) {
  // The signal is emitted on the loop's own thread: cancellation slots are not thread-safe.
  bool scheduled = loop.post([signal = task.signal] {
    if (signal) signal->emit(asio::cancellation_type::terminal);
  });
  if (!scheduled) throw std::runtime_error("Event loop is closed");
}

void RunSlot::arm() {
  std::lock_guard lock(mutex_);
  stop_requested_ = false;
}

void RunSlot::request_stop() {
  std::lock_guard lock(mutex_);
  if (loop_) {
    try {
      task_cancel(*loop_, task_);
      return;
    } catch (const std::runtime_error&) {
      // The run is ending by itself; nothing left to stop.
    }
  }
  stop_requested_ = true;
}

bool RunSlot::publish(std::shared_ptr<LoopGate> loop, TaskHandle task) {
  std::lock_guard lock(mutex_);
  loop_ = std::move(loop);
  task_ = std::move(task);
  return !stop_requested_;
}

void RunSlot::clear() {
  std::lock_guard lock(mutex_);
  loop_.reset();
  task_ = {};
}

std::shared_ptr<LoopGate> RunSlot::loop() const {
  std::lock_guard lock(mutex_);
  return loop_;
}

void Confirmation::finish(bool cancelled) {
  // The choice is recorded before the wait is released, so the guard finds it when it wakes.
  if (cancelled) cancelled_ = true;
  // After the run has ended there is no wait left to release, and the gate refuses the post.
  if (loop_ && release_wait_) loop_->post(release_wait_);
}

}  // namespace vaneproxy
