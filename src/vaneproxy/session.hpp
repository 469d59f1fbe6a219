// The two sides of one proxied connection while the proxy speaks for the mail client: reading
// under the end-of-stream rule, writing, and the protocol log of every line.
#pragma once

#include <asio/awaitable.hpp>

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "params.hpp"
#include "streams.hpp"

namespace vaneproxy {

class Session {
 public:
  Session(Connection& local, Connection& remote, bool verbose)
      : local_(local), remote_(remote), verbose_(verbose) {}

 protected:
  // A line, or nothing when its stream had already ended: the exchange then ends at once.
  using Line = std::optional<std::string>;
  static constexpr std::size_t NO_SECRET = std::string_view::npos;

  // One line under the end-of-stream rule, not yet logged.
  static asio::awaitable<Line> read_unlogged(Connection& from);
  // A line from the mail client, not yet logged. Until end_login(), an HTTP request line or
  // header fails the connection: a web page in the user's browser can reach the proxies too,
  // and no mail client sends one.
  asio::awaitable<Line> read_client_unlogged();
  // read_client_unlogged, logged ">>>" with a credential from `secret_from` on masked.
  asio::awaitable<Line> read_client(std::size_t secret_from = NO_SECRET);
  // Both connections get the login's time limits; end_login() gives them the idle ones.
  void begin_login(const TimeLimits& limits);
  // The provider has accepted the login: what the client sends from now on is its own business.
  void end_login();
  // A line from the provider, logged "<<<"; nothing once the provider's stream has ended.
  asio::awaitable<Line> read_provider();
  // A reply the proxy makes for the mail client, logged "<<!".
  asio::awaitable<void> reply_client(std::string_view line);
  // A line the proxy sends to the provider on its own account, logged "!>>".
  asio::awaitable<void> send_provider(std::string_view line, std::size_t secret_from = NO_SECRET);
  void log(std::string_view label, std::string_view bytes) const;

  Connection& local_;
  Connection& remote_;
  const bool verbose_;  // taken once, when the exchange starts
  bool logging_in_ = true;
  TimeLimits limits_;
};

// The error path of a connection handler, unless `failure` is a stop: the error line whatever
// the verbosity, then the generic failure `reply` to the mail client (logged "<<!" when
// `log_reply` is set and verbosity is on). A client that is already gone is no further error.
asio::awaitable<void> report_failure(Connection& local, const std::exception_ptr& failure,
                                     std::string_view reply, bool log_reply);

// Lets only the account that runs the proxy use it: a mail client of any other account (or one
// whose account cannot be found) gets `refusal` and the error line names its account. True when
// the client may go on; nothing has reached the provider either way.
asio::awaitable<bool> admit_own_account(Connection& local, std::string_view refusal);

}  // namespace vaneproxy
