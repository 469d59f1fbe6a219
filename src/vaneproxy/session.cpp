/*
 * Reads and writes single lines on the client's and the provider's connection and logs them on the
 * way. Reads log after the line has arrived, writes before it is sent, so a line whose write fails
 * is still in the log. Masking touches only the logged copy.
 */
#include "session.hpp"

#include "params.hpp"
#include "protolog.hpp"
#include "run.hpp"

namespace vaneproxy {

asio::awaitable<Session::Line> Session::read_unlogged(Connection& from) {
  // An ended stream gives nullopt, not an error, so callers must test the line before they use it.
  if (from.at_eof()) co_return std::nullopt;
  std::string line = co_await from.read_line();
  co_return line;
}

asio::awaitable<Session::Line> Session::read_client(std::size_t secret_from) {
  Line line = co_await read_unlogged(local_);
  if (line) log(">>>", secret_from == NO_SECRET ? *line : mask_from(*line, secret_from));
  co_return line;
}

asio::awaitable<Session::Line> Session::read_provider() {
  Line line = co_await read_unlogged(remote_);
  if (line) log("<<<", *line);
  co_return line;
}

asio::awaitable<void> Session::reply_client(std::string_view line) {
  log("<<!", line);
  co_await local_.write(line);
}

asio::awaitable<void> Session::send_provider(std::string_view line, std::size_t secret_from) {
  log("!>>", secret_from == NO_SECRET ? std::string(line) : mask_from(line, secret_from));
  co_await remote_.write(line);
}

void Session::log(std::string_view label, std::string_view bytes) const {
  if (verbose_) print2(label, bytes);
}

asio::awaitable<void> report_failure(Connection& local, const std::exception_ptr& failure,
                                     std::string_view reply, bool log_reply) {
  // The last test covers a stop that surfaced as some other error; it too gets neither error line
  // nor reply.
  if (!failure || is_cancellation(failure) || co_await cancelled()) co_return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    print_error(e);
  }
  if (log_reply && args.verbose) print2("<<!", reply);
  try {
    co_await local.write(reply);
  } catch (const std::system_error&) {
    // The client is gone; the connections are closed all the same.
  }
}

}  // namespace vaneproxy
