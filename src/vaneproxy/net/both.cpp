/*
 * Runs two coroutines on the caller's executor as one parallel group and reduces their two results
 * to a single exception or a normal return.
 */
#include "vaneproxy/net/both.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>

namespace vaneproxy {

asio::awaitable<void> both(asio::awaitable<void> first, asio::awaitable<void> second) {
  auto executor = co_await asio::this_coro::executor;
  auto [order, first_error, second_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, std::move(first), asio::experimental::deferred),
          asio::co_spawn(executor, std::move(second), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
  // The task that failed first is the cause; the other one was cancelled because of it.
  if (auto cause = order[0] == 0 ? first_error : second_error) std::rethrow_exception(cause);
  // order tells who ended first, not who failed first: if first ends cleanly and second fails
  // later, order[0] is 0, first_error is null and second_error is thrown here.
  if (auto other = order[0] == 0 ? second_error : first_error) std::rethrow_exception(other);
}

}  // namespace vaneproxy
