// The two sides of one proxied connection while the proxy speaks for the mail client: reading
// under the end-of-stream rule, writing, and the protocol log of every line.
#pragma once

#include <asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vaneproxy/config/params.hpp"
#include "vaneproxy/net/connection.hpp"
#include "vaneproxy/oauth/token_cache.hpp"

namespace vaneproxy {

class Session {
 public:
  Session(Connection& local, Connection& remote, bool verbose)
      : local_(local), remote_(remote), verbose_(verbose) {}

 protected:
  // Which part of a line the log shows as "***".
  enum class Secret {
    in_command,  // the argument of PASS or the initial response of AUTH (mask_credentials)
    whole_line,       // the line is a credential: the answer to a prompt for one
  };

  // Every read below takes one line under the end-of-stream rule: when its stream has ended with
  // nothing left, it ends the exchange there, through until_stream_ends. A mail client that
  // resets its side has ended its stream too.

  // One line, not yet logged.
  static asio::awaitable<std::string> read_unlogged(Connection& from);
  // A line from the mail client, not yet logged. Until end_login(), an HTTP request line or
  // header fails the connection: a web page in the user's browser can reach the proxies too,
  // and no mail client sends one.
  asio::awaitable<std::string> read_client_unlogged();
  // Exactly `n` bytes from the mail client, not yet logged: an IMAP literal.
  asio::awaitable<std::string> read_client_bytes(std::size_t n);
  // read_client_unlogged, logged ">>>".
  asio::awaitable<std::string> read_client(Secret secret = Secret::in_command);
  // The mail client's whole lines that are buffered, at least one, not yet logged or consumed
  // (Connection::peek_lines). For the bulk of a message, after the login.
  asio::awaitable<std::string_view> peek_client_lines();
  // Logs the client's `lines` ">>>", line by line, when the log is on.
  void log_client_lines(std::string_view lines) const;
  // Both connections get the login's time limits; end_login() gives them the idle ones.
  void begin_login(const TimeLimits& limits);
  // The provider has accepted the login: what the client sends from now on is its own business,
  // and both connections get the idle time limit of `limits` (`idle` in place of limits.idle).
  void end_login(const TimeLimits& limits);
  void end_login(std::chrono::steady_clock::duration idle);
  // A line from the provider, logged "<<<". A provider whose stream has ended ends the exchange.
  asio::awaitable<std::string> read_provider();
  // A reply the proxy makes for the mail client, logged "<<!".
  asio::awaitable<void> reply_client(std::string_view line);
  // Bytes to the mail client, unlogged. A client that has gone (closed or reset its side) ends
  // the exchange quietly, as the end of its stream does: a port probe or an account wizard's
  // probe is no failure.
  asio::awaitable<void> write_client(std::string_view bytes);
  // TLS toward the mail client after its STLS or STARTTLS and the go-ahead. A client that leaves
  // instead of making the handshake ends the exchange quietly too.
  asio::awaitable<void> start_client_tls(const std::shared_ptr<asio::ssl::context>& tls);
  // A line the proxy sends to the provider on its own account, logged "!>>".
  asio::awaitable<void> send_provider(std::string_view line, Secret secret = Secret::in_command);
  void log(std::string_view label, std::string_view bytes) const;

  // The access token for `user`'s login at the provider, from `tokens`, while the mail client is
  // still there: a client that leaves during the wait ends the exchange quietly, and leaves the
  // refresh or sign-in running for whoever else waits for it. The cache's failures are thrown.
  asio::awaitable<std::string> token_for(TokenCache& tokens, const std::shared_ptr<const Params>& parameters,
                                         const std::string& user, TokenRequest request);
  // After the provider refused `token`: another one for one more try, or nothing when only the
  // user can mend it by signing in again (the token cache has told them so).
  asio::awaitable<std::optional<std::string>> token_after_refusal(TokenCache& tokens,
                                                                  const std::shared_ptr<const Params>& parameters,
                                                                  const std::string& user, const std::string& token);

  Connection& local_;
  Connection& remote_;
  const bool verbose_;  // taken once, when the exchange starts

 private:
  std::string logged(std::string_view line, Secret secret) const;

  bool logging_in_ = true;
};

// Runs a login exchange to its result. A read that finds its stream ended ends the exchange
// with 1 (the connection ends), nothing more sent: the exchange's steps need no test of their own.
asio::awaitable<int> until_stream_ends(asio::awaitable<int> exchange);

// What a proxy does for an admitted mail client: open `remote`, the provider's side, and speak
// for the client until the connection is done.
using Exchange = std::function<asio::awaitable<void>(Connection& local, std::optional<Connection>& remote)>;

// How a proxy turns a mail client away.
struct Refusals {
  std::string_view other_account;  // to a client of another account (admit_own_account)
  std::string_view failure;        // after a failure of the exchange
  bool log_failure = true;         // whether the failure reply is logged "<<!" when verbosity is on
};

// The one way a proxied connection goes and ends. Only the account that runs the proxy gets
// past admit_own_account; then `exchange` runs. However it ends (done, failed or stopped), both
// sides close at once. A failure that is not a stop first gets the error line, whatever the
// verbosity, and the failure reply; a stop fails the pending step too, and is no error.
asio::awaitable<void> serve_connection(Connection local, Refusals refusals, Exchange exchange);

// Lets only the account that runs the proxy use it: a mail client of any other account (or one
// whose account cannot be found) gets `refusal` and the error line names its account; one that
// has closed its end already is let go without a word. True when the client may go on; nothing
// has reached the provider either way.
asio::awaitable<bool> admit_own_account(Connection& local, std::string_view refusal);

}  // namespace vaneproxy
