#include "vaneproxy/session/session.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include <exception>
#include <stdexcept>
#include <variant>

#include "vaneproxy/config/params.hpp"
#include "vaneproxy/log/error_line.hpp"
#include "vaneproxy/log/output.hpp"
#include "vaneproxy/log/protocol_log.hpp"
#include "vaneproxy/platform/peer_account.hpp"
#include "vaneproxy/proto/command_line.hpp"
#include "vaneproxy/session/token_fetch.hpp"

namespace vaneproxy {

using namespace asio::experimental::awaitable_operators;

namespace {

// The line itself is not shown: it may carry the browser's cookies.
class WebRequest : public std::runtime_error {
 public:
  WebRequest() : std::runtime_error("An HTTP request instead of a mail client's login: connection dropped") {}
};

// A read found its stream ended with nothing left to read. No std::exception: it is no failure,
// and until_stream_ends is the one place that takes it.
struct StreamEnded {};

class AccountRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Closes both sides of a connection when it leaves the scope, however it leaves: the provider's
// side once it is open, then the client's. A plain close, no co_await: after a stop, every
// co_await of the connection's coroutine throws at once.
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

// The proxy's own reply to a client it turns away; one that is already gone is no further error.
asio::awaitable<void> send_refusal(Connection& local, std::string_view reply, bool logged) {
  if (logged && args.verbose) print2("<<!", reply);
  try {
    co_await local.write(reply);
  } catch (const std::system_error&) {
    // The client is gone; the connections are closed all the same.
  }
}

}  // namespace

void Session::begin_login(const TimeLimits& limits) {
  local_.expect_plain_text();
  local_.set_time_limit(limits.login, "mail client");
  remote_.set_time_limit(limits.login, "provider");
}

void Session::end_login(const TimeLimits& limits) { end_login(limits.idle); }

void Session::end_login(std::chrono::steady_clock::duration idle) {
  logging_in_ = false;
  local_.set_time_limit(idle, "mail client");
  remote_.set_time_limit(idle, "provider");
}

asio::awaitable<std::string> Session::read_unlogged(Connection& from) {
  if (from.at_eof()) throw StreamEnded();
  std::string line = co_await from.read_line();
  co_return line;
}

asio::awaitable<std::string> Session::read_client_unlogged() {
  std::string line;
  try {
    line = co_await read_unlogged(local_);
  } catch (const std::system_error& e) {
    if (e.code() != std::errc::connection_reset) throw;
    throw StreamEnded();
  }
  // Nothing at all: the client has closed its side.
  if (line.empty()) throw StreamEnded();
  if (logging_in_ && is_http_line(line)) throw WebRequest();
  co_return line;
}

asio::awaitable<std::string> Session::read_client_bytes(std::size_t n) {
  std::string bytes;
  while (bytes.size() < n) {
    if (local_.at_eof()) throw StreamEnded();
    std::string_view chunk;
    try {
      chunk = co_await local_.read_chunk(n - bytes.size());
    } catch (const std::system_error& e) {
      if (e.code() != std::errc::connection_reset) throw;
      throw StreamEnded();
    }
    bytes += chunk;
  }
  co_return bytes;
}

asio::awaitable<void> Session::start_client_tls(const std::shared_ptr<asio::ssl::context>& tls) {
  try {
    co_await local_.start_tls_server(tls);
  } catch (const std::system_error& e) {
    if (e.code() != asio::ssl::error::stream_truncated && e.code() != std::errc::connection_reset) throw;
    throw StreamEnded();
  }
}

asio::awaitable<void> Session::write_client(std::string_view bytes) {
  try {
    co_await local_.write(bytes);
  } catch (const std::system_error& e) {
    if (e.code() != std::errc::broken_pipe && e.code() != std::errc::connection_reset) throw;
    throw StreamEnded();
  }
}

asio::awaitable<std::string> Session::read_client(Secret secret) {
  std::string line = co_await read_client_unlogged();
  // Masking costs a copy of every line, message lines too: only when the log is on.
  if (verbose_) log(">>>", logged(line, secret));
  co_return line;
}

asio::awaitable<std::string_view> Session::peek_client_lines() {
  if (local_.at_eof()) throw StreamEnded();
  co_return co_await local_.peek_lines();
}

void Session::log_client_lines(std::string_view lines) const {
  if (!verbose_) return;
  LogBatch batch;
  for (std::size_t begin = 0; begin < lines.size();) {
    const std::size_t end = line_end(lines, begin);
    batch.add(">>>", logged(lines.substr(begin, end - begin), Secret::in_command));
    begin = end;
  }
}

asio::awaitable<std::string> Session::read_provider() {
  std::string line = co_await read_unlogged(remote_);
  log("<<<", line);
  // A provider that has gone ends the exchange now: passing its nothing on and then waiting for
  // the client, who waits for a reply, would hold both until the time limit.
  if (line.empty()) throw StreamEnded();
  co_return line;
}

asio::awaitable<void> Session::reply_client(std::string_view line) {
  log("<<!", line);
  co_await write_client(line);
}

asio::awaitable<void> Session::send_provider(std::string_view line, Secret secret) {
  if (verbose_) log("!>>", logged(line, secret));
  co_await remote_.write(line);
}

void Session::log(std::string_view label, std::string_view bytes) const {
  if (verbose_) print2(label, bytes);
}

std::string Session::logged(std::string_view line, Secret secret) const {
  return secret == Secret::whole_line ? mask_from(line, 0) : mask_credentials(line);
}

asio::awaitable<std::string> Session::token_for(TokenCache& tokens, const std::shared_ptr<const Params>& parameters,
                                                const std::string& user, TokenRequest request) {
  if (request == TokenRequest::login)
    if (std::optional<std::string> token = tokens.fresh_token(*parameters, user)) co_return *token;
  auto outcome = flight_outcome(tokens.flight(parameters, user, request));
  auto departure = local_.until_peer_leaves();
  auto first = std::move(outcome) || std::move(departure);
  std::variant<TokenOutcome, std::monostate> ended = co_await std::move(first);
  if (ended.index() == 1) throw StreamEnded();
  const TokenOutcome& got = std::get<0>(ended);
  if (got.error) std::rethrow_exception(got.error);
  co_return got.token;
}

asio::awaitable<std::optional<std::string>> Session::token_after_refusal(
    TokenCache& tokens, const std::shared_ptr<const Params>& parameters, const std::string& user,
    const std::string& token) {
  tokens.refused(*parameters, user, token);
  std::optional<std::string> renewed;
  try {
    renewed = co_await token_for(tokens, parameters, user, TokenRequest::after_refusal);
  } catch (const SignInNeeded&) {
  }
  co_return renewed;
}

asio::awaitable<int> until_stream_ends(asio::awaitable<int> exchange) {
  try {
    co_return co_await std::move(exchange);
  } catch (const StreamEnded&) {
    co_return 1;
  }
}

asio::awaitable<void> serve_connection(Connection local, Refusals refusals, Exchange exchange) {
  std::optional<Connection> remote;
  const ClosesBoth closes_both(local, remote);
  if (!co_await admit_own_account(local, refusals.other_account)) co_return;
  std::exception_ptr failure;
  try {
    co_await exchange(local, remote);
  } catch (...) {
    failure = std::current_exception();
  }
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (!failure || is_cancellation(failure) || state.cancelled() != asio::cancellation_type::none) co_return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    print_error(e);
  }
  co_await send_refusal(local, refusals.failure, refusals.log_failure);
}

asio::awaitable<bool> admit_own_account(Connection& local, std::string_view refusal) {
  const Account own = own_account();
  std::string reason;
  try {
    const PeerAccount peer = peer_account(local.socket());
    if (is_own_account(peer)) co_return true;
    // Closed before it was looked at: nobody to serve, to refuse or to report.
    if (peer.holder == PeerAccount::Holder::nobody) co_return false;
    reason = "Connection of account " + account_text(peer.account) + " refused: the proxy serves account " +
             account_text(own) + " only";
  } catch (const std::exception& e) {
    reason = std::string("Connection refused, its account is unknown: ") + e.what();
  }
  print_error(AccountRefused(reason));
  co_await send_refusal(local, refusal, true);
  co_return false;
}

}  // namespace vaneproxy
