/*
 * Lets a POP3 mail client log in with USER and PASS while the provider gets an XOAUTH2 login with
 * a token instead. handle_pop takes one client connection: it checks admission, connects to the
 * provider and has pop_init run the login dialogue between the two. Only a result of 0 leads on to
 * relay_both; after that, or after a failed login, the connections are closed. One parameters
 * snapshot serves both the connect and the login, so a change of settings in between cannot mix
 * two accounts.
 */
#include "pop3.hpp"

#include <optional>
#include <stdexcept>

#include "output.hpp"
#include "params.hpp"
#include "protocol.hpp"
#include "protolog.hpp"
#include "run.hpp"
#include "session.hpp"

// Temporaries with destructors inside a co_await expression are miscompiled by g++ 12: the
// coroutines here keep such values in named locals.

namespace vaneproxy {
namespace {

// No SASL line, so a client has no reason to try AUTH, which the login below does not accept from
// it.
constexpr std::string_view CAPABILITIES = "+OK Capability list follows\r\nUSER\r\nTOP\r\nUIDL\r\n.\r\n";

// "AUTH XOAUTH2 ": the credential starts right after it.
constexpr std::size_t XOAUTH2_RESPONSE_AT = 13;

// One login exchange, its steps in order.
class PopLogin : Session {
 public:
  PopLogin(Connection& local, Connection& remote, bool verbose,
           std::shared_ptr<const Params> parameters)
      : Session(local, remote, verbose), params_(std::move(parameters)) {
    begin_login(params_->time_limits);
  }

  // Gives 0 once the provider has answered the credential with "+OK"; a lost connection, a QUIT or
  // a refusal gives 1.
  asio::awaitable<int> run() {
    // 1. Greeting.
    auto greeting = co_await read_provider();
    if (!greeting) co_return 1;
    co_await local_.write(*greeting);

    // 2. First command, with one retry after a malformed one.
    auto line = co_await read_client();
    if (!line) co_return 1;
    std::string key = command_key(*line);
    if (key != "quit" && key != "capa" && !key.starts_with("user ")) {
      co_await reply_client("-ERR malformed command\r\n");
      auto retry = co_await read_client();
      if (!retry) co_return 1;
      line = std::move(retry);
      key = command_key(*line);
    }

    // 3. Capabilities: the provider's list is read and dropped; the client gets ours.
    if (key == "capa") {
      co_await remote_.write(*line);
      for (;;) {
        Line capability = co_await read_provider();
        if (!capability || capability->starts_with(".")) break;
      }
      co_await reply_client(CAPABILITIES);
      auto next = co_await read_client();
      if (!next) co_return 1;
      line = std::move(next);
      key = command_key(*line);
    }

    // 4. User name.
    std::optional<std::string> user;
    if (key.starts_with("user ")) {
      auto words = split_words(*line);
      user = words.size() > 1 ? std::string(words[1]) : std::string();
      log("User:", *user);
    }

    // 5. Quit before any login.
    if (key == "quit") {
      // The provider answers QUIT itself; returning 1 then keeps handle_pop from relaying.
      co_await remote_.write(*line);
      auto reply = co_await read_provider();
      if (!reply) co_return 1;
      co_await local_.write(*reply);
      co_return 1;
    }

    // 6. Password: read and never used.
    co_await reply_client("+OK send PASS\r\n");
    // The line may hold a real password, so it is read unlogged and only its masked form is
    // logged.
    Line pass = co_await read_client_unlogged();
    if (!pass) co_return 1;
    log(">>>", mask_after_first_blank(*pass));

    // 7. Account.
    if (params_->email && !params_->email->empty()) user = params_->email;
    // Thrown out of the coroutine to handle_pop, which hands it to report_failure.
    if (!user) throw std::runtime_error("No user name: the mail client sent no USER command");

    // 8. Token.
    require_utf8(*user, "User name");
    std::string token = co_await get_token_async(params_, *user);

    // 9. XOAUTH2.
    const std::string response = xoauth2_response(*user, token);
    // In this mode the command goes alone and the credential follows the provider's continuation,
    // so it starts at offset 0 of its line. Otherwise both share one line: "AUTH " is 5 characters
    // and "XOAUTH2 " 8, hence offset 13.
    if (params_->mode == MS_MODE) {
      const std::string command = "AUTH XOAUTH2\r\n", response_line = response + "\r\n";
      co_await send_provider(command);
      auto continuation = co_await read_provider();
      if (!continuation) co_return 1;
      co_await send_provider(response_line, 0);
    } else {
      const std::string command = "AUTH XOAUTH2 " + response + "\r\n";
      co_await send_provider(command, XOAUTH2_RESPONSE_AT);
    }

    // 10. Result.
    auto result = co_await read_provider();
    if (!result) co_return 1;
    // A "+ " challenge is not "+OK" and counts as a refusal too.
    if (result->starts_with("+OK")) {
      end_login();
      co_await local_.write(*result);
      co_return 0;
    }
    co_await reply_client("-ERR Bad login\r\n");
    co_return 1;
  }

 private:
  const std::shared_ptr<const Params> params_;  // taken once, when the connection starts

};

}  // namespace

asio::awaitable<int> pop_init(Connection& local, Connection& remote, bool verbose,
                              std::shared_ptr<const Params> parameters) {
  // A local of this coroutine, so the object outlives each suspension of run().
  PopLogin login(local, remote, verbose, std::move(parameters));
  int result = co_await login.run();
  co_return result;
}

asio::awaitable<void> handle_pop(Connection local) {
  if (!co_await admit_own_account(local, "-ERR\r\n")) {
    local.close();
    co_return;
  }
  std::optional<Connection> remote;
  // C++ forbids co_await in a catch block, so the exception is kept and reported after it.
  std::exception_ptr failure;
  try {
    const auto parameters = params_snapshot();
    auto tls = provider_tls_context();
    if (args.verbose)
      print_line("Connect to " + parameters->remote_pop_host + ":" +
                 std::to_string(parameters->remote_pop_port));
    Connection connected =
        co_await Connection::connect(parameters->remote_pop_host, parameters->remote_pop_port, tls);
    remote.emplace(std::move(connected));
    if (co_await pop_init(local, *remote, args.verbose, parameters) == 0) co_await relay_both(local, *remote, args.verbose);
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  co_await report_failure(local, failure, "-ERR\r\n", false);
  if (remote) remote->close();
  local.close();
}

}  // namespace vaneproxy
