// Throughput of the unlogged relay: a client reads a large download through the proxy from a
// loopback TLS server, for several relay chunk sizes, against the same download read directly
// over TLS (the reference, measured in the same run). Then the memory that a slow client makes
// the proxy hold: the relay waits for each write, so it stays far below the download's size.
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/ssl.hpp>
#include <asio/write.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>

#include "engine_run.hpp"
#include "test_ca.hpp"
#include "tls_server.hpp"
#include "vaneproxy/config/options.hpp"
#include "vaneproxy/config/params.hpp"
#include "vaneproxy/run/run.hpp"
#include "vaneproxy/session/relay.hpp"

using namespace vaneproxy;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t PAYLOAD = 256u << 20;
constexpr int ROUNDS = 3;

// A provider that sends each of `connections` clients the whole payload.
std::unique_ptr<TlsServer> download_server(const TestCa::ServerCert& cert, int connections) {
  return std::make_unique<TlsServer>(cert, connections, [](TlsServer::Stream& stream) {
    const std::string block(1 << 16, 'x');
    stream.handshake(asio::ssl::stream_base::server);
    for (std::size_t sent = 0; sent < PAYLOAD; sent += block.size()) asio::write(stream, asio::buffer(block));
    std::error_code ignored;
    stream.lowest_layer().close(ignored);
  });
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double direct_tls(int port, const std::string& ca_file) {
  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.load_verify_file(ca_file);
  asio::ssl::stream<tcp::socket> stream(io, ctx);
  auto start = Clock::now();
  stream.lowest_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  stream.handshake(asio::ssl::stream_base::client);
  std::vector<char> buffer(1 << 16);
  std::size_t total = 0;
  std::error_code ec;
  while (!ec) total += stream.read_some(asio::buffer(buffer), ec);
  if (total != PAYLOAD) std::fprintf(stderr, "direct: %zu bytes\n", total);
  return seconds_since(start);
}

// Peak resident memory of this process so far, in MiB.
double peak_rss_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024;
  return 0;
}

double through_proxy(int proxy_port, std::chrono::microseconds pause_per_read = {}) {
  asio::io_context io;
  tcp::socket socket(io);
  auto start = Clock::now();
  socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(proxy_port)});
  std::vector<char> buffer(1 << 16);
  std::size_t total = 0;
  while (total < PAYLOAD) {
    total += socket.read_some(asio::buffer(buffer));
    if (pause_per_read.count()) std::this_thread::sleep_for(pause_per_read);
  }
  double elapsed = seconds_since(start);
  socket.close();
  return elapsed;
}

}  // namespace

int main() {
  const std::size_t chunk_sizes[] = {2048, 16384, 65536};
  TestCa ca;
  auto cert = ca.issue("localhost", {"DNS:localhost"});
  const auto server = download_server(cert, ROUNDS * (1 + std::size(chunk_sizes)) + 1);

  int port = server->port();
  auto relay = [port, ca_file = ca.ca_file.string()](Connection local, RunContext& run) -> asio::awaitable<void> {
    auto remote = co_await Connection::connect("localhost", port, make_client_context(ca_file));
    co_await relay_both(local, remote, false, run.relay_chunk_size());
    remote.close();
    local.close();
  };
  args.no_smtp = true;
  args.pop_port = 0;
  args.no_imap = true;
  ProxyParent parent;
  // A run of the proxy with the unlogged relay, reading `chunk` bytes at a time.
  auto start_proxy = [&](std::size_t chunk) {
    auto run = std::make_unique<EngineRun>(parent, RunOptions{.pop = relay, .relay_chunk_size = chunk});
    run->port("pop");
    args.verbose = false;
    return run;
  };

  double mb = PAYLOAD / double(1 << 20);
  // First, while the process is still small: what a slow client makes the proxy hold.
  auto run = start_proxy(RELAY_CHUNK_SIZE);
  const double before = peak_rss_mib();
  double slow = through_proxy(run->port("pop"), std::chrono::microseconds(200));
  const double grown = peak_rss_mib() - before;
  std::printf("slow client (%.0f MB/s): peak memory grew %.1f MiB for a %.0f MiB download (%.3f)\n",
              mb / slow, grown, mb, grown / mb);
  double reference = 1e9;
  for (int i = 0; i < ROUNDS; ++i) reference = std::min(reference, direct_tls(port, ca.ca_file.string()));
  std::printf("%-28s %8.0f MB/s  1.00\n", "direct TLS (reference)", mb / reference);
  for (std::size_t chunk : chunk_sizes) {
    run.reset();  // stops the run: one run at a time
    run = start_proxy(chunk);
    double best = 1e9;
    for (int i = 0; i < ROUNDS; ++i) best = std::min(best, through_proxy(run->port("pop")));
    std::printf("relay, chunk %6zu bytes    %8.0f MB/s  %.2f\n", chunk, mb / best, reference / best);
  }
  run->stop();
}
