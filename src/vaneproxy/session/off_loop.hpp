// Blocking calls made from a run's event loop: each runs on a thread of its own while the loop
// goes on with the other connections, the listeners and a stop.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <type_traits>

namespace vaneproxy {

namespace detail {

// One blocking call and the coroutine that waits for it; touched on the loop's thread only,
// except for `stop`.
template <typename Result, typename Handler>
struct BlockingCall {
  std::optional<Handler> waiting;  // until the coroutine is resumed
  asio::cancellation_slot slot;
  std::stop_source stop;
  std::thread thread;

  // Resumes the waiting coroutine, once: with the call's outcome, or at a cancellation.
  void resume(std::exception_ptr error, Result result) {
    if (!waiting) return;
    if (slot.is_connected()) slot.clear();
    Handler handler = std::move(*waiting);
    waiting.reset();
    std::move(handler)(error, std::move(result));
  }
};

}  // namespace detail

// Runs `call(stop)` on a thread of its own and resumes the awaiting coroutine with its result,
// or throws its exception. Cancelling the awaiting coroutine requests `stop` and resumes it at
// once with operation_aborted; the call must then end soon by itself, and what it returns is
// dropped. The loop (one thread) keeps running until the call has ended and its thread has been
// joined, so no call outlives the run that made it.
template <typename Call>
asio::awaitable<std::invoke_result_t<Call&, std::stop_token>> call_off_loop(Call call) {
  using Result = std::invoke_result_t<Call&, std::stop_token>;
  static_assert(std::is_default_constructible_v<Result>, "the result travels with the error as a pair");
  // Not a coroutine itself: the awaitable comes straight from the initiation, so the call
  // object lives in one place only.
  auto initiate = [](auto handler, Call call) {
    auto executor = asio::get_associated_executor(handler);
    auto state = std::make_shared<detail::BlockingCall<Result, decltype(handler)>>();
    state->slot = asio::get_associated_cancellation_slot(handler);
    state->waiting.emplace(std::move(handler));
    if (state->slot.is_connected()) {
      state->slot.assign([state, executor](asio::cancellation_type) {
        state->stop.request_stop();
        // Resumed from the loop, not from inside the signal: resuming clears the slot that is
        // running this.
        asio::post(executor, [state] {
          state->resume(std::make_exception_ptr(std::system_error(asio::error::operation_aborted)), Result{});
        });
      });
    }
    // The loop's thread runs this before any handler that the new thread posts, so `thread` is
    // set by the time the outcome arrives.
    state->thread = std::thread(
        [state, executor, call = std::move(call), work = asio::make_work_guard(executor)]() mutable {
          std::exception_ptr error;
          Result result{};
          try {
            result = call(state->stop.get_token());
          } catch (...) {
            error = std::current_exception();
          }
          asio::post(executor, [state, error, result = std::move(result)]() mutable {
            state->thread.join();
            state->resume(error, std::move(result));
          });
        });
  };
  return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, Result)>(
      std::move(initiate), asio::use_awaitable, std::move(call));
}

}  // namespace vaneproxy
