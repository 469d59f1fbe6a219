#include "vaneproxy/session/relay.hpp"

#include "vaneproxy/log/output.hpp"
#include "vaneproxy/log/protocol_log.hpp"
#include "vaneproxy/net/both.hpp"

namespace vaneproxy {

asio::awaitable<void> pipe(Connection& reader, Connection& writer, std::optional<std::string> label,
                           std::size_t chunk_size) {
  // Each write completes before the next read, so a slow receiver holds the sender back
  // instead of letting a queue grow without bound.
  if (!label) {
    while (!reader.at_eof()) {
      co_await reader.wait_for_input();
      const std::string_view chunk = co_await reader.read_chunk(chunk_size);
      if (chunk.empty()) continue;
      co_await writer.write(chunk);
      writer.note_relay_traffic();
    }
  } else {
    // Logged line by line, but relayed as it comes, a chunk at a time: one write (one TLS
    // record) for many lines, and a line of any length goes through. The log shows a line longer
    // than LINE_LIMIT in pieces of about that size. The lines of a chunk go to the log at once,
    // before the chunk goes on.
    std::string partial;  // the start of a line whose end is still to come
    LogBatch logged;
    while (!reader.at_eof()) {
      co_await reader.wait_for_input();
      const std::string_view chunk = co_await reader.read_chunk(chunk_size);
      if (chunk.empty()) {
        print2(*label, partial);  // the end of the stream, logged as ever
        partial.clear();
        continue;
      }
      std::size_t begin = 0;
      for (std::size_t end = chunk.find('\n'); end != std::string_view::npos; end = chunk.find('\n', begin)) {
        const std::string_view line = chunk.substr(begin, end + 1 - begin);
        if (partial.empty()) {
          logged.add(*label, line);
        } else {
          partial += line;
          logged.add(*label, partial);
          partial.clear();
        }
        begin = end + 1;
      }
      partial += chunk.substr(begin);
      if (partial.size() >= LINE_LIMIT) {
        logged.add(*label, partial);
        partial.clear();
      }
      logged.flush();
      co_await writer.write(chunk);
      writer.note_relay_traffic();
    }
    if (!partial.empty()) print2(*label, partial);
  }
  // The end of the stream goes on to the other side: a client whose provider has gone in the
  // middle of a reply would otherwise wait for the rest of it until the time limit.
  writer.shutdown_send();
}

asio::awaitable<void> relay_both(Connection& local, Connection& remote, bool verbose, std::size_t chunk_size) {
  std::optional<std::string> from_client, from_provider;
  if (verbose) {
    from_client = ">>>";
    from_provider = "<<<";
  }
  auto up = pipe(local, remote, from_client, chunk_size);
  auto down = pipe(remote, local, from_provider, chunk_size);
  co_await both(std::move(up), std::move(down));
}

asio::awaitable<void> relay_after_login(Connection& local, std::optional<Connection>& remote, RunContext& run,
                                        std::string Params::*host, int Params::*port, LoginExchange login) {
  const auto parameters = params_snapshot();
  const std::string& server = (*parameters).*host;
  const int server_port = (*parameters).*port;
  auto tls = run.provider_tls_context();
  std::optional<RunContext::LoginInProgress> logging_in(std::in_place, run);
  if (args.verbose) print_line("Connect to " + server + ":" + std::to_string(server_port));
  remote.emplace(co_await Connection::connect(server, server_port, tls));
  auto client_tls = run.client_tls_context(parameters->store_dir);
  const int refused = co_await login(local, *remote, args.verbose, parameters, std::move(client_tls), run.tokens());
  logging_in.reset();
  if (refused == 0) co_await relay_both(local, *remote, args.verbose, run.relay_chunk_size());
}

}  // namespace vaneproxy
