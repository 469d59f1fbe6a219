#include "vaneproxy/session/token_fetch.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <optional>
#include <system_error>
#include <utility>

namespace vaneproxy {

namespace {

// One coroutine's wait for a flight; touched on the loop's thread only.
template <typename Handler>
struct FlightWait {
  std::optional<Handler> waiting;  // until the coroutine is resumed
  asio::cancellation_slot slot;
  std::uint64_t id = 0;

  // Resumes the waiting coroutine, once.
  void resume(TokenOutcome outcome) {
    if (!waiting) return;
    if (slot.is_connected()) slot.clear();
    Handler handler = std::move(*waiting);
    waiting.reset();
    std::move(handler)(std::move(outcome));
  }
};

}  // namespace

asio::awaitable<TokenOutcome> flight_outcome(std::shared_ptr<TokenFlight> flight) {
  auto initiate = [](auto handler, std::shared_ptr<TokenFlight> flight) {
    auto executor = asio::get_associated_executor(handler);
    auto wait = std::make_shared<FlightWait<decltype(handler)>>();
    wait->slot = asio::get_associated_cancellation_slot(handler);
    wait->waiting.emplace(std::move(handler));
    // The flight ends on a thread of the pool: the outcome goes to the loop. The work guard keeps
    // the loop running while the wait is registered, so the post always finds it.
    wait->id = flight->on_done([wait, executor, work = asio::make_work_guard(executor)](const TokenOutcome& outcome) {
      asio::post(executor, [wait, outcome] { wait->resume(outcome); });
    });
    if (wait->slot.is_connected()) {
      wait->slot.assign([wait, flight, executor](asio::cancellation_type) {
        // Not withdrawn: the outcome is on its way to the loop already.
        if (!flight->withdraw(wait->id)) return;
        // Resumed from the loop, not from inside the signal: resuming clears the slot running this.
        asio::post(executor, [wait] {
          wait->resume({{}, std::make_exception_ptr(std::system_error(asio::error::operation_aborted))});
        });
      });
    }
  };
  return asio::async_initiate<const asio::use_awaitable_t<>, void(TokenOutcome)>(std::move(initiate), asio::use_awaitable,
                                                                                 std::move(flight));
}

}  // namespace vaneproxy
