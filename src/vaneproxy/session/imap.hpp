// The IMAP connection: answers the mail client's login itself, logs in at the provider with
// XOAUTH2, then relays everything else unchanged.
#pragma once

#include <asio/awaitable.hpp>

#include <memory>

#include "vaneproxy/config/params.hpp"
#include "vaneproxy/net/connection.hpp"
#include "vaneproxy/session/run_context.hpp"

namespace vaneproxy {

// The connection handler of the IMAP listener.
asio::awaitable<void> handle_imap(Connection local, RunContext& run);

// The login exchange: 0 when the relay is to start, 1 when the connection is to end.
asio::awaitable<int> imap_init(Connection& local, Connection& remote, bool verbose,
                               std::shared_ptr<const Params> parameters,
                               std::shared_ptr<asio::ssl::context> client_tls, TokenCache& tokens);

}  // namespace vaneproxy
