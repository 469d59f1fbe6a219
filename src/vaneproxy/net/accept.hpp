// Accepting connections on a listening socket without ending the listener when the process or
// the system has run out of file descriptors.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <system_error>

namespace vaneproxy {

// How long a listener waits before it tries again to accept once descriptors have run out.
inline constexpr std::chrono::milliseconds DESCRIPTOR_WAIT{100};

// Whether `error` says that no file descriptor is left (EMFILE, ENFILE): a state that passes
// when other connections close, unlike the listener's own faults.
bool out_of_descriptors(const std::error_code& error);

// Accepts the next connection. While descriptors have run out, the client waits in the listen
// backlog and this waits DESCRIPTOR_WAIT and tries again; `on_exhausted` hears the error once at
// the start of each such episode. Any other error, and a cancellation, go to the caller.
asio::awaitable<asio::ip::tcp::socket> accept_connection(
    asio::ip::tcp::acceptor& acceptor, const std::function<void(const std::error_code&)>& on_exhausted);

}  // namespace vaneproxy
