#include "worker.hpp"

#include <exception>

#include "vaneproxy/log/error_line.hpp"
#include "vaneproxy/log/output.hpp"
#include "vaneproxy/run/run.hpp"

namespace mailvane {

ProxyWorker::ProxyWorker(vaneproxy::ProxyParent& parent, vaneproxy::TokenCache& tokens, WorkerEvents events)
    : parent_(parent), tokens_(tokens), events_(std::move(events)), thread_([this] { do_task(); }) {}

ProxyWorker::~ProxyWorker() { exit_and_join(); }

void ProxyWorker::start() {
  {
    std::lock_guard lock(mutex_);
    if (exit_) return;
    // Arming here, before the worker can wake, keeps a Stop that follows at once from being
    // forgotten by the run it was meant for.
    parent_.run_slot.arm();
    start_signal_ = true;
  }
  wake_.notify_one();
}

void ProxyWorker::stop() {
  {
    std::lock_guard lock(mutex_);
    // A start that the worker has not taken yet is simply withdrawn.
    start_signal_ = false;
  }
  parent_.run_slot.request_stop();
}

void ProxyWorker::exit_and_join() {
  {
    std::lock_guard lock(mutex_);
    exit_ = true;
  }
  parent_.run_slot.request_stop();
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void ProxyWorker::do_task() {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return start_signal_ || exit_; });
      if (exit_) return;
      // Taken now rather than after the run, so that a Start given while the run was ending
      // begins the next run instead of being lost.
      start_signal_ = false;
      in_run_ = true;
    }
    if (events_.run_began) events_.run_began();
    std::string error;
    try {
      vaneproxy::run_main([this] { return vaneproxy::main(parent_, {.tokens = &tokens_}); });
    } catch (const std::exception& e) {
      // Into the log only: the owner tells the user about a failed run itself.
      vaneproxy::print_line(vaneproxy::error_line(e));
      error = e.what();
    }
    in_run_ = false;
    if (events_.run_ended) events_.run_ended(error);
  }
}

}  // namespace mailvane
