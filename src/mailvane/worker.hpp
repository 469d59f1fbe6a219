// The worker thread that runs the proxy engine: one run per start signal, each on a new event
// loop. No toolkit here: the tray controller reports what it hears from the worker to the user.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "vaneproxy/config/parent.hpp"
#include "vaneproxy/oauth/token_cache.hpp"

namespace mailvane {

// What the worker tells its owner. Called on the worker thread: the owner hands it on to the
// GUI thread itself.
struct WorkerEvents {
  std::function<void()> run_began;
  // The run has ended; `error` is empty after a stop and holds the cause when it failed.
  std::function<void(const std::string& error)> run_ended;
};

class ProxyWorker {
 public:
  // Starts the thread, which waits for the first start signal.
  // Each run uses `tokens`, which outlives the worker.
  ProxyWorker(vaneproxy::ProxyParent& parent, vaneproxy::TokenCache& tokens, WorkerEvents events);
  ~ProxyWorker();  // exit_and_join()
  ProxyWorker(const ProxyWorker&) = delete;
  ProxyWorker& operator=(const ProxyWorker&) = delete;

  // The start signal: the worker begins a run unless one is already going on.
  void start();
  // Ends the current run, or the run that was signalled and has not yet published its loop.
  void stop();
  // Ends any run, ends the thread and waits for it. Idempotent.
  void exit_and_join();

  // True while the thread is inside a run of the engine.
  bool in_run() const { return in_run_.load(); }

 private:
  void do_task();

  vaneproxy::ProxyParent& parent_;
  vaneproxy::TokenCache& tokens_;
  WorkerEvents events_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool start_signal_ = false;  // guarded by mutex_
  bool exit_ = false;          // guarded by mutex_
  std::atomic<bool> in_run_{false};
  std::thread thread_;
};

}  // namespace mailvane
