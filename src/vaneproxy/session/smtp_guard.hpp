// The second half of an SMTP exchange, once the provider has accepted the login: the transaction
// guard lets through only what it understands and has checked (block list, To+Cc count, the
// user's go-ahead after the send delay, agent headers), and at most one message.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>

#include "vaneproxy/config/params.hpp"
#include "vaneproxy/config/parent.hpp"
#include "vaneproxy/net/connection.hpp"
#include "vaneproxy/session/smtp_login.hpp"

namespace vaneproxy {

// How long the rest of an exchange may take once a stop came during the send-delay wait: the
// message is refused, but a provider or client that stalls must not keep the stop (and the
// program's exit) waiting.
inline constexpr std::chrono::seconds STOPPED_EXCHANGE_LIMIT{30};

// How long the transaction guard waits. The program always waits these; tests shorten them.
struct GuardTimes {
  std::chrono::steady_clock::duration stopped_exchange_limit = STOPPED_EXCHANGE_LIMIT;
};

// Guards the logged-in client's transaction until the connection is to end. `loop` is the
// run's, where the user's answer to the send delay comes back.
asio::awaitable<void> smtp_guard(Connection& local, Connection& remote, bool verbose,
                                 std::shared_ptr<const Params> parameters, SmtpLogin login,
                                 std::shared_ptr<LoopGate> loop, GuardTimes times);

}  // namespace vaneproxy
