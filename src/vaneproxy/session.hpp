// The two sides of one proxied connection while the proxy speaks for the mail client: reading
// under the end-of-stream rule, writing, and the protocol log of every line.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/cancellation_state.hpp>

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
  // Which part of a line the log shows as "***".
  enum class Secret {
    in_auth_command,  // the initial response of AUTH PLAIN or AUTH XOAUTH2 (mask_auth_command)
    whole_line,       // the line is a credential: the answer to a prompt for one
  };

  // Every read below takes one line under the end-of-stream rule: when its stream has already
  // ended with nothing left, it ends the exchange there, through until_stream_ends.

  // One line, not yet logged.
  static asio::awaitable<std::string> read_unlogged(Connection& from);
  // A line from the mail client, not yet logged. Until end_login(), an HTTP request line or
  // header fails the connection: a web page in the user's browser can reach the proxies too,
  // and no mail client sends one.
  asio::awaitable<std::string> read_client_unlogged();
  // read_client_unlogged, logged ">>>".
  asio::awaitable<std::string> read_client(Secret secret = Secret::in_auth_command);
  // The mail client's whole lines that are buffered, at least one, not yet logged or consumed
  // (Connection::peek_lines). For the bulk of a message, after the login.
  asio::awaitable<std::string_view> peek_client_lines();
  // Logs the client's `lines` ">>>", line by line, when the log is on.
  void log_client_lines(std::string_view lines) const;
  // Both connections get the login's time limits; end_login() gives them the idle ones.
  void begin_login(const TimeLimits& limits);
  // The provider has accepted the login: what the client sends from now on is its own business.
  void end_login();
  // A line from the provider, logged "<<<". A provider whose stream has ended ends the exchange.
  asio::awaitable<std::string> read_provider();
  // A reply the proxy makes for the mail client, logged "<<!".
  asio::awaitable<void> reply_client(std::string_view line);
  // A line the proxy sends to the provider on its own account, logged "!>>".
  asio::awaitable<void> send_provider(std::string_view line, Secret secret = Secret::in_auth_command);
  void log(std::string_view label, std::string_view bytes) const;

  Connection& local_;
  Connection& remote_;
  const bool verbose_;  // taken once, when the exchange starts

 private:
  std::string logged(std::string_view line, Secret secret) const;

  bool logging_in_ = true;
  TimeLimits limits_;
};

// Runs a login exchange to its result. A read that finds its stream ended ends the exchange
// with 1 (the connection ends), nothing more sent: the exchange's steps need no test of their own.
asio::awaitable<int> until_stream_ends(asio::awaitable<int> exchange);

// Closes both sides of a connection when its handler leaves the scope, however it leaves: the
// provider's side once it is open, then the client's. A plain close, no co_await: after a stop,
// every co_await of the handler throws at once.
class ClosesBoth {
 public:
  ClosesBoth(Connection& local, std::optional<Connection>& remote) : local_(local), remote_(remote) {}
  ClosesBoth(const ClosesBoth&) = delete;
  ClosesBoth& operator=(const ClosesBoth&) = delete;
  ~ClosesBoth() {
    if (remote_) remote_->close();
    local_.close();
  }

 private:
  Connection& local_;
  std::optional<Connection>& remote_;
};

// Whether a connection handler that ended with `ending` (nothing when it ran to its end) takes
// the error path: a failure, and no stop. A stop fails the pending step too, and is no error.
bool is_failure(const std::exception_ptr& ending, const asio::cancellation_state& state);

// The error path of a connection handler, for an ending that is_failure: the error line whatever
// the verbosity, then the generic failure `reply` to the mail client (logged "<<!" when
// `log_reply` is set and verbosity is on). A client that is already gone is no further error.
asio::awaitable<void> report_failure(Connection& local, const std::exception_ptr& failure,
                                     std::string_view reply, bool log_reply);

// Lets only the account that runs the proxy use it: a mail client of any other account (or one
// whose account cannot be found) gets `refusal` and the error line names its account. True when
// the client may go on; nothing has reached the provider either way.
asio::awaitable<bool> admit_own_account(Connection& local, std::string_view refusal);

}  // namespace vaneproxy
