// Time limits: on one awaited operation, and on a connection's reads and writes.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>

namespace vaneproxy {

// The result of `operation`, or nothing when it has not completed within `limit`; it is then
// cancelled, and has ended when this returns. An exception of the operation reaches the caller.
// (Not asio's `||`, which waits on when the operation fails, as if it had not ended.)
template <typename T>
asio::awaitable<std::optional<T>> within(std::chrono::steady_clock::duration limit,
                                         asio::awaitable<T> operation) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(executor, std::move(operation), asio::experimental::deferred),
      timer.async_wait(asio::experimental::deferred));
  auto [order, error, result, timer_error] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] != 0) co_return std::nullopt;
  if (error) std::rethrow_exception(error);
  co_return std::move(result);
}

// For an operation without a result: whether it completed within `limit`.
asio::awaitable<bool> within(std::chrono::steady_clock::duration limit, asio::awaitable<void> operation);

// Ends the reads and writes of one connection that outlast their time limit, with one timer that
// is moved on lazily: a read or write only notes its deadline, which costs nothing per call on
// the relay's path. An expired operation is cancelled through the socket; the socket stays open,
// so the mail client can still be sent the failure reply.
class Deadlines : public std::enable_shared_from_this<Deadlines> {
 public:
  using Clock = std::chrono::steady_clock;
  enum Kind { READ, WRITE };

  explicit Deadlines(asio::ip::tcp::socket& socket) : socket_(&socket), timer_(socket.get_executor()) {}
  void begin(Kind kind, Clock::time_point deadline);
  void end(Kind kind) { deadlines_[kind] = Clock::time_point::max(); }
  // A pending operation of `kind` may last until `deadline` if that is later than its own; the
  // timer, when it fires at the earlier time, finds the new deadline and waits on.
  void extend(Kind kind, Clock::time_point deadline) {
    if (deadlines_[kind] != Clock::time_point::max()) deadlines_[kind] = std::max(deadlines_[kind], deadline);
  }
  bool expired() const { return expired_; }
  // The socket is going away: the timer must not touch it any more.
  void detach();

 private:
  void arm(Clock::time_point at);
  void on_timer();

  asio::ip::tcp::socket* socket_;
  asio::steady_timer timer_;
  Clock::time_point deadlines_[2] = {Clock::time_point::max(), Clock::time_point::max()};
  std::optional<Clock::time_point> armed_at_;
  bool expired_ = false;
};

}  // namespace vaneproxy
