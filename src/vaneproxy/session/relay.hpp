// The relay of a connection once the proxy has done its part: bytes copied both ways.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "vaneproxy/config/params.hpp"
#include "vaneproxy/net/connection.hpp"
#include "vaneproxy/session/run_context.hpp"

namespace vaneproxy {

// Relay of one direction until the reader's end of stream, which it then passes on to the
// writer. With a label, line by line and logged; without, in chunks of `chunk_size` bytes.
asio::awaitable<void> pipe(Connection& reader, Connection& writer, std::optional<std::string> label,
                           std::size_t chunk_size);

// Waits for both relays of a connection; fails as soon as one of them fails.
asio::awaitable<void> relay_both(Connection& local, Connection& remote, bool verbose, std::size_t chunk_size);

// A login exchange that the proxy answers for the mail client: 0 when the relay is to start,
// 1 when the connection is to end.
using LoginExchange = asio::awaitable<int> (*)(Connection& local, Connection& remote, bool verbose,
                                               std::shared_ptr<const Params> parameters,
                                               std::shared_ptr<asio::ssl::context> client_tls, TokenCache& tokens);

// What a POP3 or IMAP connection does: opens `remote`, the provider's server (`host`, `port` of
// the parameters) over implicit TLS, runs `login`, then relays the rest both ways.
asio::awaitable<void> relay_after_login(Connection& local, std::optional<Connection>& remote, RunContext& run,
                                        std::string Params::*host, int Params::*port, LoginExchange login);

}  // namespace vaneproxy
