// The SMTP connection: the provider over implicit TLS or STARTTLS, the login (smtp_login), then
// the transaction guard (smtp_guard). SMTP has no relay phase: nothing passes unread.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ssl/context.hpp>

#include <memory>

#include "vaneproxy/config/params.hpp"
#include "vaneproxy/net/connection.hpp"
#include "vaneproxy/session/smtp_guard.hpp"
#include "vaneproxy/session/smtp_login.hpp"
#include "vaneproxy/session/run_context.hpp"

namespace vaneproxy {

// The connection handler of the SMTP listener.
asio::awaitable<void> handle_smtp(Connection local, RunContext& run);
// handle_smtp with other times for the guard.
asio::awaitable<void> handle_smtp_with(Connection local, RunContext& run, GuardTimes times);

// The whole exchange, login and transaction guard. `start_tls_ctx` is set when the provider
// connection is still plain and must be upgraded; `client_tls` when the client is offered
// STARTTLS; `loop` is the run's, where the user's answer
// to the send delay comes back. Returns 1: SMTP has no relay phase, the handler closes both
// sides.
asio::awaitable<int> smtp_init(Connection& local, Connection& remote,
                               std::shared_ptr<asio::ssl::context> start_tls_ctx,
                               std::shared_ptr<asio::ssl::context> client_tls, bool verbose,
                               std::shared_ptr<const Params> parameters, std::shared_ptr<LoopGate> loop,
                               TokenCache& tokens, GuardTimes times = {});

}  // namespace vaneproxy
