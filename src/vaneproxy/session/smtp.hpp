// The SMTP connection: passes the provider's greeting and EHLO reply, answers the mail client's
// login itself, logs in at the provider with XOAUTH2, then guards the one message that the
// connection may carry (block list, To+Cc count, send delay, agent headers).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ssl/context.hpp>

#include <chrono>
#include <memory>

#include "vaneproxy/config/params.hpp"
#include "vaneproxy/net/connection.hpp"
#include "vaneproxy/proto/smtp_text.hpp"
#include "vaneproxy/session/run_context.hpp"

namespace vaneproxy {

// The provider port that is spoken to in plain text first and upgraded by STARTTLS.
inline constexpr int STARTTLS_PORT = 587;

// How long a message waits for the user's go-ahead when the dialog never answers.
inline constexpr std::chrono::seconds SEND_DELAY_WAIT{60};

// How long the rest of an exchange may take once a stop came during the send-delay wait: the
// message still leaves, but a provider or client that stalls must not keep the stop (and the
// program's exit) waiting.
inline constexpr std::chrono::seconds STOPPED_EXCHANGE_LIMIT{30};

// How long the transaction guard waits. The program always waits these; tests shorten them.
struct GuardTimes {
  std::chrono::steady_clock::duration send_delay_wait = SEND_DELAY_WAIT;
  std::chrono::steady_clock::duration stopped_exchange_limit = STOPPED_EXCHANGE_LIMIT;
};

// The connection handler of the SMTP listener.
asio::awaitable<void> handle_smtp(Connection local, RunContext& run);
// handle_smtp with other times for the guard.
asio::awaitable<void> handle_smtp_with(Connection local, RunContext& run, GuardTimes times);

// The whole exchange, login and transaction guard. `start_tls_ctx` is set when the provider
// connection is still plain and must be upgraded; `loop` is the run's, where the user's answer
// to the send delay comes back. Returns 1: SMTP has no relay phase, the handler closes both
// sides.
asio::awaitable<int> smtp_init(Connection& local, Connection& remote,
                               std::shared_ptr<asio::ssl::context> start_tls_ctx, bool verbose,
                               std::shared_ptr<const Params> parameters, std::shared_ptr<LoopGate> loop,
                               GuardTimes times = {});

}  // namespace vaneproxy
