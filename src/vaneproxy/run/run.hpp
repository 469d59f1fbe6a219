// Run control: one event loop per start of the proxy, and its listeners.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>

#include "vaneproxy/config/parent.hpp"
#include "vaneproxy/net/connection.hpp"
#include "vaneproxy/session/run_context.hpp"

namespace vaneproxy {

// A connection handler: gets the accepted client connection, which it owns from then on, and
// the run it belongs to, which outlives it.
using ConnectionHandler = std::function<asio::awaitable<void>(Connection local, RunContext& run)>;

// What a run is given besides its parent. The program takes the defaults; tests and the
// benchmark choose their own.
struct RunOptions {
  // The handlers of the listeners; an empty one stands for handle_pop, handle_smtp or handle_imap.
  ConnectionHandler pop = nullptr;
  ConnectionHandler smtp = nullptr;
  ConnectionHandler imap = nullptr;
  // Bytes per read of the unlogged relay.
  std::size_t relay_chunk_size = RELAY_CHUNK_SIZE;
  // The program's token cache, which outlives the run; null: the run keeps one of its own.
  TokenCache* tokens = nullptr;
};

// Runs `coro` on a new event loop until it completes, then cancels every task still pending on
// that loop and lets them finish their clean-up. Errors of `coro` go to the caller.
void run_main(std::function<asio::awaitable<void>()> coro);

// The run's top task: opens the enabled listeners and serves until the serving task is
// cancelled through `parent.run_slot`.
asio::awaitable<void> main(ProxyParent& parent, RunOptions options = {});

// Task body of one listener: each accepted connection goes to `handle` with `run`. Ends only by
// cancellation or error. Running out of file descriptors does not end it: it writes an error
// line and accepts again once descriptors are free.
asio::awaitable<void> start_server(ConnectionHandler handle, std::string host, int port,
                                   std::string name, RunContext& run);

}  // namespace vaneproxy
