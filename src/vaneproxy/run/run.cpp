#include "vaneproxy/run/run.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/io_context.hpp>
#include <asio/multiple_exceptions.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cxxabi.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <list>
#include <stdexcept>

#include "vaneproxy/net/accept.hpp"
#include "vaneproxy/run/off_loop.hpp"
#include "vaneproxy/platform/sigpipe.hpp"
#include "vaneproxy/log/output.hpp"
#include "vaneproxy/config/params.hpp"
#include "vaneproxy/session/pop3.hpp"
#include "vaneproxy/session/smtp.hpp"
#include "vaneproxy/log/protocol_log.hpp"

namespace vaneproxy {
namespace {

using asio::use_awaitable;


struct Run {
  asio::io_context loop;
  std::shared_ptr<LoopGate> gate = std::make_shared<LoopGate>(loop);
  std::list<std::shared_ptr<asio::cancellation_signal>> tasks;  // every task still running
  // The provider's TLS context of this run's connections, and the CA file it was made with.
  std::shared_ptr<asio::ssl::context> tls_context;
  std::optional<std::string> tls_ca_file;
  std::size_t relay_chunk_size = RELAY_CHUNK_SIZE;

  void cancel_all() {
    // Copy first: a task that completes during emit() erases itself from the list.
    auto pending = tasks;
    for (auto& signal : pending) signal->emit(asio::cancellation_type::terminal);
  }
};

thread_local Run* current_run = nullptr;

// Tasks that run side by side report their failures together; the first one is the cause.
std::exception_ptr first_cause(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const asio::multiple_exceptions& e) {
    return first_cause(e.first_exception());
  } catch (...) {
    return error;
  }
}

// The allocator keeps the memory of a burst of connections after they have ended (about a
// hundred MiB after a thousand); the last one to end hands it back to the system.
void return_free_memory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

std::string kind_name(const std::exception& e) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : typeid(e).name();
  std::free(demangled);
  auto colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

}  // namespace

bool is_cancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(first_cause(error));
  } catch (const std::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

std::string error_line(const std::exception& e) { return kind_name(e) + ": " + e.what(); }

void print_error(const std::exception& e) { print_error_line(error_line(e)); }

std::shared_ptr<LoopGate> current_loop() {
  if (!current_run) throw std::logic_error("No proxy run on this thread");
  return current_run->gate;
}

std::shared_ptr<asio::ssl::context> provider_tls_context() {
  if (!current_run) throw std::logic_error("No proxy run on this thread");
  Run& run = *current_run;
  if (!run.tls_context || run.tls_ca_file != args.ca_file) {
    run.tls_context = make_client_context(args.ca_file);
    run.tls_ca_file = args.ca_file;
  }
  return run.tls_context;
}

void spawn_in_run(asio::awaitable<void> body) {
  Run& run = *current_run;
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto entry = run.tasks.insert(run.tasks.end(), signal);
  asio::co_spawn(run.loop, std::move(body),
                 asio::bind_cancellation_slot(signal->slot(), [&run, entry, signal](std::exception_ptr error) {
                   run.tasks.erase(entry);
                   if (run.tasks.empty()) return_free_memory();
                   if (error && !is_cancellation(error)) {
                     try {
                       std::rethrow_exception(error);
                     } catch (const std::exception& e) {
                       print_error(e);
                     }
                   }
                 }));
}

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
  current_run = nullptr;
  if (error) std::rethrow_exception(error);
  if (args.verbose) print_line("=== Stop ===");
}

asio::awaitable<void> main(ProxyParent& parent, RunOptions options) {
  if (args.no_pop && args.no_smtp) throw std::runtime_error("Both the POP3 and the SMTP proxy are disabled");
  current_run->relay_chunk_size = options.relay_chunk_size;

  std::function<asio::awaitable<void>()> pop, smtp;
  if (!args.no_pop)
    pop = [port = int(args.pop_port), handle = options.pop ? options.pop : handle_pop] {
      return start_server(handle, LOCAL_HOST, port, "pop");
    };
  if (!args.no_smtp) {
    if (args.verbose) print_line("local ip: " + params_snapshot()->ip_addr.value_or(""));
    smtp = [port = int(args.smtp_port), handle = options.smtp ? options.smtp : handle_smtp] {
      return start_server(handle, LOCAL_HOST, port, "smtp");
    };
  }
  // With both listeners, one task runs them side by side and fails as soon as either fails.
  auto serving = [&]() -> asio::awaitable<void> {
    if (!pop || !smtp) {
      auto& only = smtp ? smtp : pop;
      co_await only();
      co_return;
    }
    auto executor = co_await asio::this_coro::executor;
    auto [order, smtp_error, pop_error] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, smtp(), asio::experimental::deferred),
                                                         asio::co_spawn(executor, pop(), asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one_error(), use_awaitable);
    // The listener that failed first is the cause; the other one was cancelled because of it.
    std::rethrow_exception(order[0] == 0 ? smtp_error : pop_error);
  };

  struct Unpublish {
    ProxyParent& parent;
    ~Unpublish() { parent.run_slot.clear(); }
  } unpublish{parent};
  auto signal = std::make_shared<asio::cancellation_signal>();
  // A stop that came before the run got here is honoured now.
  if (!parent.run_slot.publish(current_loop(), TaskHandle{signal})) co_return;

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

asio::awaitable<void> start_server(ConnectionHandler handle, std::string host, int port,
                                   std::string name) {
  if (port < 0 || port > 65535) throw std::out_of_range("port must be 0-65535");
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address(host), static_cast<unsigned short>(port));
  asio::ip::tcp::acceptor acceptor(co_await asio::this_coro::executor);
  acceptor.open(endpoint.protocol());
  // Lets a new run bind the port right after a stop; Windows would let another program share it.
#ifndef _WIN32
  acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
#endif
  acceptor.bind(endpoint);
  acceptor.listen();

  auto bound = acceptor.local_endpoint();
  if (args.verbose)
    print_line("Serving on ('" + bound.address().to_string() + "', " + std::to_string(bound.port()) +
               "): " + name);
  const std::function<void(const std::error_code&)> report_exhaustion = [&name](const std::error_code& error) {
    print_error(std::system_error(error, "The " + name + " listener waits for free file descriptors"));
  };
  for (;;) {
    auto socket = co_await accept_connection(acceptor, report_exhaustion);
    set_no_delay(socket);
    spawn_in_run(handle(Connection(std::move(socket))));
  }
}

asio::awaitable<void> pipe(Connection& reader, Connection& writer, std::optional<std::string> label) {
  // Each write completes before the next read, so a slow receiver holds the sender back
  // instead of letting a queue grow without bound.
  if (!label) {
    const std::size_t chunk_size = current_run->relay_chunk_size;
    while (!reader.at_eof()) {
      const std::string_view chunk = co_await reader.read_chunk(chunk_size);
      if (chunk.empty()) continue;
      co_await writer.write(chunk);
      writer.note_relay_traffic();
    }
  } else {
    while (!reader.at_eof()) {
      std::string line = co_await reader.read_line();
      print2(*label, line);
      co_await writer.write(line);
      writer.note_relay_traffic();
    }
  }
  // The end of the stream goes on to the other side: a client whose provider has gone in the
  // middle of a reply would otherwise wait for the rest of it until the time limit.
  writer.shutdown_send();
}

asio::awaitable<void> relay_both(Connection& local, Connection& remote, bool verbose) {
  std::optional<std::string> from_client, from_provider;
  if (verbose) {
    from_client = ">>>";
    from_provider = "<<<";
  }
  auto executor = co_await asio::this_coro::executor;
  auto [order, up_error, down_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, pipe(local, remote, from_client), asio::experimental::deferred),
          asio::co_spawn(executor, pipe(remote, local, from_provider), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one_error(), use_awaitable);
  // The direction that failed first is the cause; the other one was cancelled because of it.
  if (auto cause = order[0] == 0 ? up_error : down_error) std::rethrow_exception(cause);
  if (auto other = order[0] == 0 ? down_error : up_error) std::rethrow_exception(other);
}

asio::awaitable<std::string> get_token_async(std::shared_ptr<const Params> parameters, std::string user) {
  // Named, not a temporary of the co_await expression: GCC 12 destroys such temporaries twice.
  auto fetch = [parameters, user](std::stop_token stop) { return parameters->get_token(user, false, stop); };
  co_return co_await call_off_loop(std::move(fetch));
}

}  // namespace vaneproxy
