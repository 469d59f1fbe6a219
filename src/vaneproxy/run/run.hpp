// Run control: one event loop per start of the proxy, the listeners, and the relay.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>

#include "vaneproxy/config/params.hpp"
#include "vaneproxy/config/parent.hpp"
#include "vaneproxy/net/connection.hpp"

namespace vaneproxy {

// A connection handler: gets the accepted client connection and owns it from then on.
using ConnectionHandler = std::function<asio::awaitable<void>(Connection local)>;

// 16 KiB: bench/relay_bench measured about twice the throughput of 2 KiB and no gain above.
inline constexpr std::size_t RELAY_CHUNK_SIZE = 16384;

// What a run is given besides its parent. The program takes the defaults; tests and the
// benchmark choose their own.
struct RunOptions {
  // The handlers of the listeners; an empty one stands for handle_pop or handle_smtp.
  ConnectionHandler pop = nullptr;
  ConnectionHandler smtp = nullptr;
  // Bytes per read of the unlogged relay.
  std::size_t relay_chunk_size = RELAY_CHUNK_SIZE;
};

// Runs `coro` on a new event loop until it completes, then cancels every task still pending on
// that loop and lets them finish their clean-up. Errors of `coro` go to the caller.
void run_main(std::function<asio::awaitable<void>()> coro);

// The run's top task: opens the enabled listeners and serves until the serving task is
// cancelled through `parent.run_slot`.
asio::awaitable<void> main(ProxyParent& parent, RunOptions options = {});

// Task body of one listener. Ends only by cancellation or error. Running out of file
// descriptors does not end it: it writes an error line and accepts again once descriptors are
// free.
asio::awaitable<void> start_server(ConnectionHandler handle, std::string host, int port,
                                   std::string name);

// Starts `body` as a task of the current run: it is cancelled when the run ends.
void spawn_in_run(asio::awaitable<void> body);

// The current run's gate (the loop of the thread's running run).
std::shared_ptr<LoopGate> current_loop();

// The TLS context for connections to the provider: made by the first connection of a run that
// needs it and shared by the others, so a burst of clients does not wait for one trust store
// load each. Made anew when `ca_file` of `args` has changed, and for every run: a restart reads
// the trust store and the CA file again.
std::shared_ptr<asio::ssl::context> provider_tls_context();

// Relay of one direction until the reader's end of stream, which it then passes on to the
// writer. With a label, line by line and logged; without, in chunks of the run's
// `relay_chunk_size`.
asio::awaitable<void> pipe(Connection& reader, Connection& writer,
                           std::optional<std::string> label);

// Waits for both relays of a connection; fails as soon as one of them fails.
asio::awaitable<void> relay_both(Connection& local, Connection& remote, bool verbose);

// Whether a failure is a cancellation (a stop), which is no error.
bool is_cancellation(const std::exception_ptr& error);

// The access token for `user`, fetched off the event loop so that other connections, the
// listeners and a stop go on meanwhile. Cancelling the waiting task ends the fetch.
asio::awaitable<std::string> get_token_async(std::shared_ptr<const Params> parameters,
                                             std::string user);

// The error line: the error's kind, a colon, a blank and its message.
std::string error_line(const std::exception& e);

// Writes the error line of `e` (print_error_line).
void print_error(const std::exception& e);

}  // namespace vaneproxy
