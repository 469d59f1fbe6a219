#include "vaneproxy/run/run.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <list>
#include <vector>
#include <stdexcept>

#include "vaneproxy/config/params.hpp"
#include "vaneproxy/log/error_line.hpp"
#include "vaneproxy/log/output.hpp"
#include "vaneproxy/net/accept.hpp"
#include "vaneproxy/net/both.hpp"
#include "vaneproxy/platform/free_memory.hpp"
#include "vaneproxy/platform/sigpipe.hpp"
#include "vaneproxy/session/imap.hpp"
#include "vaneproxy/session/pop3.hpp"
#include "vaneproxy/session/smtp.hpp"

namespace vaneproxy {
namespace {

using asio::use_awaitable;


struct Run {
  asio::io_context loop;
  std::shared_ptr<LoopGate> gate = std::make_shared<LoopGate>(loop);
  std::list<std::shared_ptr<asio::cancellation_signal>> tasks;  // every task still running
  // The token cache of a run whose program has none to give (RunOptions::tokens); ends after
  // the connections, before the loop.
  std::optional<TokenCache> own_tokens;
  // What the run's connections share; main() sets it up.
  std::optional<RunContext> context;

  void cancel_all() {
    // Copy first: a task that completes during emit() erases itself from the list.
    auto pending = tasks;
    for (auto& signal : pending) signal->emit(asio::cancellation_type::terminal);
    if (context) context->stop_memory_return();
  }
};

// The run of this thread, for run control's own steps: main() and the listeners find their run
// here. Connection handlers get the run's RunContext instead.
thread_local Run* current_run = nullptr;

}  // namespace

namespace {

// Starts `body` as a task of the current run: it is cancelled when the run ends.
void spawn_in_run(asio::awaitable<void> body) {
  Run& run = *current_run;
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto entry = run.tasks.insert(run.tasks.end(), signal);
  asio::co_spawn(run.loop, std::move(body),
                 asio::bind_cancellation_slot(signal->slot(), [&run, entry, signal](std::exception_ptr error) {
                   run.tasks.erase(entry);
                   if (run.context) run.context->connection_ended();
                   if (error && !is_cancellation(error)) {
                     try {
                       std::rethrow_exception(error);
                     } catch (const std::exception& e) {
                       print_error(e);
                     }
                   }
                 }));
}

struct Listener {
  std::string name;
  int port;
  ConnectionHandler handle;
};

// Runs the listeners side by side, opened in their order; fails as soon as one of them fails.
asio::awaitable<void> serve_all(std::vector<Listener> listeners, RunContext& context) {
  const Listener first = std::move(listeners.front());
  listeners.erase(listeners.begin());
  auto serve_first = start_server(first.handle, LOCAL_HOST, first.port, first.name, context);
  if (listeners.empty()) {
    co_await std::move(serve_first);
    co_return;
  }
  auto serve_others = serve_all(std::move(listeners), context);
  co_await both(std::move(serve_first), std::move(serve_others));
}

}  // namespace

void run_main(std::function<asio::awaitable<void>()> coro) {
  ignore_sigpipe();
  if (args.verbose) print_line("=== Start ===");
  Run run;
  current_run = &run;
  std::exception_ptr error;
  asio::co_spawn(run.loop, coro(), [&](std::exception_ptr e) {
    error = e;
    // The run is over: every connection still open is cancelled and cleans up.
    run.cancel_all();
  });
  run.loop.run();
  run.gate->close();
  // The allocator keeps the memory of the run's connections after they have ended (about a
  // hundred MiB after a burst of a thousand).
  return_free_memory();
  // A sign-in that only this run's clients waited for ends with the run.
  if (run.context) run.context->tokens().stop_unwaited();
  current_run = nullptr;
  if (error) std::rethrow_exception(error);
  if (args.verbose) print_line("=== Stop ===");
}

asio::awaitable<void> main(ProxyParent& parent, RunOptions options) {
  if (args.no_pop && args.no_smtp && args.no_imap)
    throw std::runtime_error("The POP3, IMAP and SMTP proxies are all disabled");
  Run& run = *current_run;
  TokenCache& tokens = options.tokens ? *options.tokens : run.own_tokens.emplace();
  run.context.emplace(run.loop.get_executor(), run.gate, options.relay_chunk_size, tokens);

  std::vector<Listener> listeners;
  if (!args.no_smtp) {
    if (args.verbose) print_line("local ip: " + params_snapshot()->ip_addr.value_or(""));
    listeners.push_back({"smtp", args.smtp_port, options.smtp ? options.smtp : handle_smtp});
  }
  if (!args.no_pop) listeners.push_back({"pop", args.pop_port, options.pop ? options.pop : handle_pop});
  if (!args.no_imap) listeners.push_back({"imap", args.imap_port, options.imap ? options.imap : handle_imap});
  auto serving = [&]() { return serve_all(std::move(listeners), *run.context); };

  struct Unpublish {
    ProxyParent& parent;
    ~Unpublish() { parent.run_slot.clear(); }
  } unpublish{parent};
  auto signal = std::make_shared<asio::cancellation_signal>();
  // A stop that came before the run got here is honoured now.
  if (!parent.run_slot.publish(run.gate, TaskHandle{signal})) co_return;

  std::exception_ptr failure;
  try {
    auto executor = co_await asio::this_coro::executor;
    auto serving_task = asio::co_spawn(executor, serving(), asio::bind_cancellation_slot(signal->slot(), use_awaitable));
    co_await std::move(serving_task);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && !is_cancellation(failure)) std::rethrow_exception(first_cause(failure));
}

namespace {

// A listening socket on `endpoint`; an IPv6 one takes no IPv4 clients.
asio::ip::tcp::acceptor listen_on(const asio::any_io_executor& executor, const asio::ip::tcp::endpoint& endpoint) {
  asio::ip::tcp::acceptor acceptor(executor);
  acceptor.open(endpoint.protocol());
  // Lets a new run bind the port right after a stop; Windows would let another program share it.
#ifndef _WIN32
  acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
#endif
  if (endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true));
  acceptor.bind(endpoint);
  acceptor.listen();
  return acceptor;
}

asio::awaitable<void> accept_all(asio::ip::tcp::acceptor& acceptor, ConnectionHandler handle, std::string name,
                                 RunContext& run) {
  const std::function<void(const std::error_code&)> report_exhaustion = [&name](const std::error_code& error) {
    print_error(std::system_error(error, "The " + name + " listener waits for free file descriptors"));
  };
  for (;;) {
    auto socket = co_await accept_connection(acceptor, report_exhaustion);
    set_no_delay(socket);
    spawn_in_run(handle(Connection(std::move(socket)), run));
  }
}

}  // namespace

asio::awaitable<void> start_server(ConnectionHandler handle, std::string host, int port,
                                   std::string name, RunContext& run) {
  if (port < 0 || port > 65535) throw std::out_of_range("port must be 0-65535");
  const auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address(host), static_cast<unsigned short>(port));
  asio::ip::tcp::acceptor acceptor = listen_on(executor, endpoint);
  auto bound = acceptor.local_endpoint();
  if (args.verbose)
    print_line("Serving on ('" + bound.address().to_string() + "', " + std::to_string(bound.port()) +
               "): " + name);

  // A client that finds "localhost" at ::1 finds the proxy there too, on the same port. A system
  // without IPv6 has the IPv4 listener only.
  std::optional<asio::ip::tcp::acceptor> second;
  if (endpoint.address().is_loopback() && endpoint.address().is_v4()) {
    try {
      second.emplace(listen_on(executor, {asio::ip::address_v6::loopback(), bound.port()}));
      if (args.verbose) print_line("Serving on ('::1', " + std::to_string(bound.port()) + "): " + name);
    } catch (const std::system_error& e) {
      if (args.verbose) print_line("No " + name + " listener on ::1: " + e.what());
    }
  }
  auto accepting = accept_all(acceptor, handle, name, run);
  if (!second) {
    co_await std::move(accepting);
    co_return;
  }
  auto accepting_v6 = accept_all(*second, handle, name, run);
  co_await both(std::move(accepting), std::move(accepting_v6));
}

}  // namespace vaneproxy
