#include "vaneproxy/net/deadlines.hpp"

namespace vaneproxy {

namespace {

asio::awaitable<bool> completed(asio::awaitable<void> operation) {
  co_await std::move(operation);
  co_return true;
}

}  // namespace

asio::awaitable<bool> within(std::chrono::steady_clock::duration limit, asio::awaitable<void> operation) {
  auto completing = completed(std::move(operation));
  const std::optional<bool> result = co_await within(limit, std::move(completing));
  co_return result.has_value();
}

void Deadlines::begin(Kind kind, Clock::time_point deadline) {
  deadlines_[kind] = deadline;
  if (!armed_at_ || *armed_at_ > deadline) arm(deadline);
}

void Deadlines::detach() {
  socket_ = nullptr;
  timer_.cancel();
}

void Deadlines::arm(Clock::time_point at) {
  armed_at_ = at;
  timer_.expires_at(at);
  // Holds this object until the wait ends: detach() cancels it when the connection goes.
  timer_.async_wait([self = shared_from_this()](std::error_code ec) {
    if (!ec) self->on_timer();
  });
}

void Deadlines::on_timer() {
  armed_at_.reset();
  if (!socket_) return;
  const Clock::time_point earliest = std::min(deadlines_[READ], deadlines_[WRITE]);
  if (earliest == Clock::time_point::max()) return;  // nothing waits: the next operation arms again
  if (earliest > Clock::now()) {
    arm(earliest);  // the operation that the timer was set for has ended; a later one waits
    return;
  }
  expired_ = true;
  std::error_code ignored;
  socket_->cancel(ignored);
}

}  // namespace vaneproxy
