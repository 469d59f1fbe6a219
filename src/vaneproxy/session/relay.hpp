// The relay of a connection once the proxy has done its part: bytes copied both ways.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <string>

#include "vaneproxy/net/connection.hpp"

namespace vaneproxy {

// Relay of one direction until the reader's end of stream, which it then passes on to the
// writer. With a label, line by line and logged; without, in chunks of `chunk_size` bytes.
asio::awaitable<void> pipe(Connection& reader, Connection& writer, std::optional<std::string> label,
                           std::size_t chunk_size);

// Waits for both relays of a connection; fails as soon as one of them fails.
asio::awaitable<void> relay_both(Connection& local, Connection& remote, bool verbose, std::size_t chunk_size);

}  // namespace vaneproxy
