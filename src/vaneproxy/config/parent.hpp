// What the engine needs of the program that runs it (the tray controller, the headless entry,
// tests): the guard's settings, the slot where a run publishes its loop and serving task, and
// the send-delay hand-over. No toolkit types here.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vaneproxy/platform/published.hpp"
#include "vaneproxy/proto/checks.hpp"
#include "vaneproxy/proto/message_summary.hpp"

namespace asio {
class io_context;
class cancellation_signal;
}  // namespace asio

namespace vaneproxy {

// The guard's defaults, shared by the engine and the settings record.
inline constexpr int DEFAULT_TO_CC_MAX = 10;
inline constexpr int DEFAULT_SEND_DELAY = 5;  // seconds
// The longest countdown. The client hears the answer to its message only after the countdown
// and the delivery; common clients give up waiting for it after 30 s and may then send the
// message again, although it left.
inline constexpr int MAX_SEND_DELAY = 25;  // seconds

// The settings fields that the engine reads while it serves connections. The program replaces
// the whole snapshot at once, so a connection never sees a half-applied record.
struct ParentSettings {
  bool login_hint = false;
  std::string client_id;      // empty: take the client configuration's own
  std::string client_secret;  // empty: take the client configuration's own
  std::optional<BlockList> block_list_parsed;
  bool change_env_from = false;
  int to_cc_max = DEFAULT_TO_CC_MAX;
  std::string to_cc_exclude;
  int send_delay = DEFAULT_SEND_DELAY;
  bool remove_header = false;
};

// A thread-safe door to one run's event loop. Closed when the loop ends, after which nothing
// more can be scheduled onto it.
class LoopGate {
 public:
  explicit LoopGate(asio::io_context& loop) : loop_(&loop) {}
  // Schedules fn onto the loop; false when the loop has already ended.
  bool post(std::function<void()> fn);
  void close();

 private:
  std::mutex mutex_;
  asio::io_context* loop_;
};

// A handle to a cancellable task on a run's loop.
struct TaskHandle {
  std::shared_ptr<asio::cancellation_signal> signal;
};

// Asks `loop` to cancel `task` and returns at once; callable from any thread.
// Throws std::runtime_error when the loop has already ended.
void task_cancel(LoopGate& loop, const TaskHandle& task);

// Where a run publishes its loop and serving task, and where a stop request finds them.
class RunSlot {
 public:
  // A run is about to start: forget a stop request that belonged to an earlier run.
  void arm();
  // Stops the published run, or the run that is starting and has not yet published.
  void request_stop();
  // Engine side. Returns false when a stop was requested before publishing: the run must stop.
  bool publish(std::shared_ptr<LoopGate> loop, TaskHandle task);
  void clear();
  std::shared_ptr<LoopGate> loop() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<LoopGate> loop_;
  TaskHandle task_;
  bool stop_requested_ = false;
};

// One message waiting for the user's go-ahead. Each message gets its own: Cancel in one dialog
// refuses only that message, and the end of a dialog releases only its own wait. The guard's
// wait is the countdown: it ends at `deadline`, when the user answers, or when the proxy stops,
// and whichever comes first decides.
class Confirmation {
 public:
  using Clock = std::chrono::steady_clock;

  // `release_wait` runs on the loop's thread and ends the guard's wait.
  Confirmation(int rcpt_count, std::string env_from, int send_delay,
               std::shared_ptr<LoopGate> loop, std::function<void()> release_wait,
               MessageSummary summary = {})
      : rcpt_count(rcpt_count), env_from(std::move(env_from)), send_delay(send_delay),
        deadline(Clock::now() + std::chrono::seconds(send_delay)), summary(std::move(summary)),
        loop_(std::move(loop)), release_wait_(std::move(release_wait)) {}

  const int rcpt_count;
  const std::string env_from;  // envelope sender, without angle brackets
  const int send_delay;        // seconds of countdown
  const Clock::time_point deadline;  // when the message leaves unless the user cancels
  const MessageSummary summary;      // its subject and recipients, for the user to recognise it

  // Called once by the dialog's side when the dialog has ended: records Cancel, then releases
  // the waiting guard. Safe from any thread, also after the run has ended.
  void finish(bool cancelled);
  bool cancelled() const { return cancelled_.load(); }

  // The guard's side: its wait is over, the message has been let go or refused. A dialog still
  // open for it has nothing left to decide.
  void end_wait() { wait_over_ = true; }
  bool wait_over() const { return wait_over_.load(); }

 private:
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> wait_over_{false};
  std::shared_ptr<LoopGate> loop_;
  std::function<void()> release_wait_;
};

// The send-delay hand-over: shows the countdown for a message and calls finish() when done.
// run() is called on the engine's thread and must return at once.
class SendDelayHandOver {
 public:
  virtual ~SendDelayHandOver() = default;
  virtual void run(std::shared_ptr<Confirmation> confirmation) = 0;
};

class ProxyParent {
 public:
  std::shared_ptr<const ParentSettings> settings() const { return settings_.load(); }
  void set_settings(ParentSettings s) {
    settings_.store(std::make_shared<const ParentSettings>(std::move(s)));
  }

  RunSlot run_slot;
  SendDelayHandOver* block_smtp = nullptr;  // null: messages leave without confirmation

 private:
  Published<ParentSettings> settings_{std::make_shared<const ParentSettings>()};
};

}  // namespace vaneproxy
