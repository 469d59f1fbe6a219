#include "vaneproxy/session/pop3.hpp"

#include <asio/this_coro.hpp>

#include <optional>
#include <stdexcept>

#include "vaneproxy/config/params.hpp"
#include "vaneproxy/log/output.hpp"
#include "vaneproxy/log/protocol_log.hpp"
#include "vaneproxy/proto/addresses.hpp"
#include "vaneproxy/proto/command_line.hpp"
#include "vaneproxy/session/relay.hpp"
#include "vaneproxy/session/session.hpp"

// Temporaries with destructors inside a co_await expression are miscompiled by g++ 12: the
// coroutines here keep such values in named locals.

namespace vaneproxy {
namespace {

constexpr std::string_view CAPABILITIES = "+OK Capability list follows\r\nUSER\r\nTOP\r\nUIDL\r\n.\r\n";
// The same while TLS toward the client is on offer (RFC 2595).
constexpr std::string_view CAPABILITIES_WITH_STLS =
    "+OK Capability list follows\r\nUSER\r\nTOP\r\nUIDL\r\nSTLS\r\n.\r\n";
constexpr std::string_view TLS_GO_AHEAD = "+OK Begin TLS negotiation\r\n";
// The generic failure reply, also for a client of another account.
constexpr std::string_view FAILED = "-ERR\r\n";
// A command that the proxy does not take before the login.
constexpr std::string_view NOT_AVAILABLE = "-ERR malformed command\r\n";
// The provider refused the login, or the user name names no mailbox.
constexpr std::string_view BAD_LOGIN = "-ERR Bad login\r\n";
// Commands refused before the login, after which the connection ends: a client that sends
// nothing else is not going to log in.
constexpr int MAX_REFUSED_COMMANDS = 10;

// One login exchange, its steps in order.
class PopLogin : Session {
 public:
  PopLogin(Connection& local, Connection& remote, bool verbose, std::shared_ptr<const Params> parameters,
           std::shared_ptr<asio::ssl::context> client_tls, TokenCache& tokens)
      : Session(local, remote, verbose), params_(std::move(parameters)), client_tls_(std::move(client_tls)),
        tokens_(tokens) {
    begin_login(params_->time_limits);
  }

  asio::awaitable<int> run() {
    // 1. Greeting.
    const std::string greeting = co_await read_provider();
    co_await write_client(greeting);

    // 2. to 5. The client's commands up to its user name.
    std::optional<std::string> user;
    for (int refused = 0; !user;) {
      const std::string line = co_await read_client();
      const std::string key = command_key(line);
      if (key == "quit") {
        co_await remote_.write(line);
        const std::string reply = co_await read_provider();
        co_await write_client(reply);
        co_return 1;
      }
      if (key == "capa") {
        co_await capabilities(line);
      } else if (key.starts_with("user ")) {
        const auto words = split_words(line);
        user = words.size() > 1 ? std::string(words[1]) : std::string();
        log("User:", *user);
      } else if (key == "stls" && tls_offered()) {
        co_await reply_client(TLS_GO_AHEAD);
        co_await start_client_tls(client_tls_);
      } else {
        // STLS, AUTH, APOP and the like: not offered, so refused, and the dialogue goes on
        // (RFC 1939, RFC 2595): a client that tries TLS first goes on without it.
        if (++refused > MAX_REFUSED_COMMANDS) co_return 1;
        co_await reply_client(NOT_AVAILABLE);
      }
    }

    // 6. Password: read and never used.
    co_await reply_client("+OK send PASS\r\n");
    const std::string pass = co_await read_client_unlogged();
    log(">>>", mask_after_first_blank(pass));

    co_return co_await log_in(std::move(user));
  }

 private:
  // 3. Capabilities: the provider's list is read and dropped, the client gets ours. The
  // provider's is asked for only once.
  asio::awaitable<void> capabilities(const std::string& line) {
    if (!provider_capabilities_read_) {
      provider_capabilities_read_ = true;
      co_await remote_.write(line);
      // A provider that ends its stream ends the list too.
      while (!remote_.at_eof()) {
        const std::string capability = co_await read_provider();
        if (capability.starts_with(".")) break;
      }
    }
    co_await reply_client(tls_offered() ? CAPABILITIES_WITH_STLS : CAPABILITIES);
  }

  // TLS toward the client is offered until the client has taken it.
  bool tls_offered() const { return client_tls_ && !local_.secure(); }

  // Steps 7 to 10: the proxy's own login at the provider.
  asio::awaitable<int> log_in(std::optional<std::string> user) {
    // 7. Account.
    if (params_->email && !params_->email->empty()) user = params_->email;
    if (!user) throw std::runtime_error("No user name: the mail client sent no USER command");
    require_utf8(*user, "User name");
    if (!is_login_address(*user)) {
      co_await reply_client(BAD_LOGIN);
      co_return 1;
    }

    // 8. Token, 9. XOAUTH2, 10. Result. A token that the provider refuses (taken back, or its
    // password changed) is refreshed once and tried again.
    std::string token = co_await token_for(tokens_, params_, *user, TokenRequest::login);
    std::string result = co_await authenticate(*user, token);
    if (token_refused(result)) {
      std::optional<std::string> renewed = co_await token_after_refusal(tokens_, params_, *user, token);
      if (renewed) result = co_await authenticate(*user, *renewed);
    }
    if (!result.starts_with("+OK")) {
      co_await reply_client(BAD_LOGIN);
      co_return 1;
    }
    end_login(params_->time_limits);
    co_await write_client(result);
    co_return 0;
  }

  // The XOAUTH2 login with `token`, and the provider's final answer to it.
  asio::awaitable<std::string> authenticate(const std::string& user, const std::string& token) {
    if (params_->mode == MS_MODE) {
      const std::string response_line = xoauth2_response(user, token) + "\r\n";
      co_await send_provider("AUTH XOAUTH2\r\n");
      co_await read_provider();  // the continuation: neither examined nor passed on
      co_await send_provider(response_line, Secret::whole_line);
    } else {
      const std::string command = xoauth2_command(user, token);
      co_await send_provider(command);
    }
    std::string result = co_await read_provider();
    if (result.starts_with("+ ") || result.starts_with("+\r\n")) {
      // A refused token's details: the empty answer has the provider send its -ERR.
      co_await send_provider("\r\n");
      result = co_await read_provider();
    }
    co_return result;
  }

  // A refusal other than the provider's own trouble ("[SYS/TEMP]", "[IN-USE]", RFC 3206).
  static bool token_refused(std::string_view result) {
    return result.starts_with("-ERR") && result.find("[SYS/") == std::string_view::npos &&
           result.find("[IN-USE]") == std::string_view::npos;
  }

  const std::shared_ptr<const Params> params_;  // taken once, when the connection starts
  const std::shared_ptr<asio::ssl::context> client_tls_;  // null: no TLS toward the client
  TokenCache& tokens_;
  bool provider_capabilities_read_ = false;
};

}  // namespace

asio::awaitable<int> pop_init(Connection& local, Connection& remote, bool verbose,
                              std::shared_ptr<const Params> parameters,
                              std::shared_ptr<asio::ssl::context> client_tls, TokenCache& tokens) {
  PopLogin login(local, remote, verbose, std::move(parameters), std::move(client_tls), tokens);
  auto steps = login.run();
  int result = co_await until_stream_ends(std::move(steps));
  co_return result;
}

asio::awaitable<void> handle_pop(Connection local, RunContext& run) {
  return serve_connection(
      std::move(local), {.other_account = FAILED, .failure = FAILED, .log_failure = false},
      [&run](Connection& client, std::optional<Connection>& remote) {
        return relay_after_login(client, remote, run, &Params::remote_pop_host, &Params::remote_pop_port, pop_init);
      });
}

}  // namespace vaneproxy
