/*
 * Takes one accepted client through an SMTP exchange. The handler gives serve_connection a
 * callback that opens the provider's side, using the run's TLS contexts and a snapshot of the
 * settings, then awaits smtp_init. That runs the login and, only if it yields a SmtpLogin, the
 * guard. Exceptions other than StreamEnded pass up to serve_connection, which decides on the
 * failure reply and closes both sides.
 */
#include "vaneproxy/session/smtp.hpp"

#include "vaneproxy/config/params.hpp"
#include "vaneproxy/log/output.hpp"
#include "vaneproxy/session/session.hpp"
#include "vaneproxy/session/smtp_session.hpp"

namespace vaneproxy {
namespace {

// Returns 1: the connection ends whichever way the exchange went.
asio::awaitable<int> login_then_guard(Connection& local, Connection& remote,
                                      std::shared_ptr<asio::ssl::context> start_tls_ctx,
                                      std::shared_ptr<asio::ssl::context> client_tls, bool verbose,
                                      std::shared_ptr<const Params> parameters, std::shared_ptr<LoopGate> loop,
                                      TokenCache& tokens, GuardTimes times) {
  // The steps as named values: g++ 12 miscompiles temporaries with destructors inside a
  // co_await expression.
  auto login_steps =
      smtp_login(local, remote, std::move(start_tls_ctx), std::move(client_tls), verbose, parameters, tokens);
  std::optional<SmtpLogin> login = co_await std::move(login_steps);
  if (!login) co_return 1;
  // The login was given a copy of the parameters pointer because the guard still needs it; this
  // last use can move it.
  auto guard_steps = smtp_guard(local, remote, verbose, std::move(parameters), std::move(*login), std::move(loop), times);
  co_await std::move(guard_steps);
  co_return 1;
}

}  // namespace

asio::awaitable<int> smtp_init(Connection& local, Connection& remote,
                               std::shared_ptr<asio::ssl::context> start_tls_ctx,
                               std::shared_ptr<asio::ssl::context> client_tls, bool verbose,
                               std::shared_ptr<const Params> parameters, std::shared_ptr<LoopGate> loop,
                               TokenCache& tokens, GuardTimes times) {
  auto steps = login_then_guard(local, remote, std::move(start_tls_ctx), std::move(client_tls), verbose,
                                std::move(parameters), std::move(loop), tokens, times);
  // A StreamEnded from either step becomes 1 here, the same value as a finished exchange.
  int result = co_await until_stream_ends(std::move(steps));
  co_return result;
}

asio::awaitable<void> handle_smtp(Connection local, RunContext& run) {
  return handle_smtp_with(std::move(local), run, {});
}

namespace {

// The provider over implicit TLS, or STARTTLS on its submission port, then the guarded exchange;
// nothing is relayed unread.
asio::awaitable<void> smtp_exchange(Connection& local, std::optional<Connection>& remote, RunContext& run,
                                    GuardTimes times) {
  auto tls = run.provider_tls_context();
  // The whole exchange: the login and the message come one after the other.
  const RunContext::LoginInProgress logging_in(run);
  // One snapshot supplies the address, the login and the guard, so all three get the same Params
  // object.
  const auto parameters = params_snapshot();
  const std::string host = parameters->remote_smtp_host;
  const int port = parameters->remote_smtp_port;
  const bool starttls = port == STARTTLS_PORT;
  if (args.verbose) print_line("Connect to " + host + ":" + std::to_string(port));
  // Only one of the two takes the context: on STARTTLS_PORT connect gets a null one and the login
  // receives start_tls; on any other port it is the reverse.
  std::shared_ptr<asio::ssl::context> implicit_tls, start_tls;
  (starttls ? start_tls : implicit_tls) = tls;
  // Filled only once connected: if connect throws, remote stays empty and only the client's side
  // is left to close.
  remote.emplace(co_await Connection::connect(host, port, implicit_tls));
  auto client_tls = run.client_tls_context(parameters->store_dir);
  co_await smtp_init(local, *remote, start_tls, client_tls, args.verbose, parameters, run.gate(), run.tokens(), times);
}

}  // namespace

asio::awaitable<void> handle_smtp_with(Connection local, RunContext& run, GuardTimes times) {
  // The callback holds run by reference, so run must outlive the coroutine; times is copied.
  return serve_connection(std::move(local), {.other_account = smtp::AUTH_FAILED, .failure = smtp::ABORTED},
                          [&run, times](Connection& client, std::optional<Connection>& remote) {
                            return smtp_exchange(client, remote, run, times);
                          });
}

}  // namespace vaneproxy
