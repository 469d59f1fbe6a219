// Run control, listeners and relay on real loopback sockets.
#include <algorithm>
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/ssl.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "engine_run.hpp"
#include "peers.hpp"
#include "test_ca.hpp"
#include "tls_server.hpp"
#include "vaneproxy/config/options.hpp"
#include "vaneproxy/config/params.hpp"
#include "vaneproxy/run/run.hpp"
#include "vaneproxy/session/token_fetch.hpp"
#include "vaneproxy/session/relay.hpp"

using namespace vaneproxy;
using asio::ip::tcp;

namespace {

std::string pattern_bytes(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  unsigned x = seed;
  for (auto& c : bytes) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 16);
  return bytes;
}

tcp::socket connect_to(asio::io_context& io, int port) {
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  return socket;
}

class RunControl : public ::testing::Test {
 protected:
  void SetUp() override {
    args = Args{};
    args.pop_port = 0;
    args.smtp_port = 0;
    args.imap_port = 0;
    params.ip_addr = "192.0.2.7";
  }

  ProxyParent parent;
};

// Holds every accepted client until it is cancelled, as a handler waiting for its provider does.
asio::awaitable<void> hold_connection(Connection local, RunContext&) {
  co_await local.write("+OK held\r\n");
  while (!local.at_eof()) co_await local.read_line();
}

TEST_F(RunControl, ServesEveryListenerAndStops) {
  EngineRun run(parent);
  int pop = run.port("pop"), smtp = run.port("smtp"), imap = run.port("imap");
  EXPECT_NE(pop, 0);
  EXPECT_NE(smtp, 0);
  EXPECT_NE(imap, 0);
  EXPECT_EQ(run.stop(), nullptr);
  // Each listener on both loopback addresses, the same port.
  const auto serving = [](int port, const std::string& name) {
    return "Serving on ('127.0.0.1', " + std::to_string(port) + "): " + name + "\nServing on ('::1', " +
           std::to_string(port) + "): " + name + "\n";
  };
  EXPECT_EQ(run.output.text(),
            "=== Start ===\nlocal ip: 192.0.2.7\n" + serving(smtp, "smtp") + serving(pop, "pop") +
                serving(imap, "imap") + "=== Stop ===\n");
}

TEST_F(RunControl, OnlyTheEnabledListenersServe) {
  const std::vector<std::string> names = {"pop", "smtp", "imap"};
  for (const std::vector<std::string>& enabled :
       std::vector<std::vector<std::string>>{{"smtp"}, {"pop"}, {"imap"}, {"pop", "imap"}}) {
    const auto on = [&](const std::string& name) { return std::ranges::count(enabled, name) > 0; };
    args.no_pop = !on("pop");
    args.no_smtp = !on("smtp");
    args.no_imap = !on("imap");
    EngineRun run(parent);
    for (const std::string& name : enabled) ASSERT_NO_THROW(run.port(name)) << run.output.text();
    EXPECT_EQ(run.stop(), nullptr);
    std::string text = run.output.text();
    for (const std::string& name : names)
      EXPECT_EQ(text.find("): " + name + "\n") != std::string::npos, on(name)) << name << "\n" << text;
    EXPECT_EQ(text.find("local ip:") != std::string::npos, on("smtp")) << text;
  }
}

TEST_F(RunControl, StopClosesOpenConnectionsWithoutErrorLine) {
  EngineRun run(parent, {.pop = hold_connection});
  asio::io_context io;
  std::vector<tcp::socket> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(connect_to(io, run.port("pop")));
    std::string greeting(10, '\0');
    asio::read(clients.back(), asio::buffer(greeting));
    EXPECT_EQ(greeting, "+OK held\r\n");
  }
  EXPECT_EQ(run.stop(), nullptr);
  for (auto& client : clients) {
    char byte;
    std::error_code ec;
    client.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
  }
  std::string text = run.output.text();
  EXPECT_TRUE(text.ends_with("): imap\n=== Stop ===\n")) << text;
}

TEST_F(RunControl, PortAlreadyTakenEndsTheRunWithTheError) {
  asio::io_context io;
  tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), 0});
  args.pop_port = taken.local_endpoint().port();
  EngineRun run(parent);
  std::exception_ptr error = run.join();
  ASSERT_NE(error, nullptr);
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::address_in_use);
  }
  std::string text = run.output.text();
  EXPECT_EQ(text.find("=== Stop ==="), std::string::npos);
  // The SMTP listener that did open was closed by the end of the run.
  int smtp = run.port("smtp");
  tcp::socket probe(io);
  std::error_code ec;
  probe.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(smtp)}, ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
}

TEST_F(RunControl, AllListenersDisabledEndsAtOnceWithAnError) {
  args.no_pop = args.no_smtp = args.no_imap = true;
  EngineRun run(parent);
  EXPECT_NE(run.join(), nullptr);
  EXPECT_EQ(run.output.text().find("=== Stop ==="), std::string::npos);
}

TEST_F(RunControl, StopBeforeTheRunHasStartedIsHonoured) {
  CapturedOutput output;
  args.verbose = true;
  parent.run_slot.arm();
  parent.run_slot.request_stop();
  auto done = std::async(std::launch::async, [&] { run_main([&] { return vaneproxy::main(parent); }); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  done.get();
  EXPECT_TRUE(output.text().ends_with("=== Stop ===\n")) << output.text();
  // The stop belonged to that run only: the next one serves until it is stopped.
  EngineRun next(parent);
  next.port("pop");
  EXPECT_EQ(next.stop(), nullptr);
}

// A coroutine that waits for a token flight gets the outcome from the thread that ends the
// flight, and the loop runs until it has; a cancellation resumes it at once and withdraws its
// wait, so that the flight's end later reaches nobody.
TEST(FlightOutcome, ResultErrorAndCancellation) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    bool fails;
    bool cancelled;
    std::string outcome;
  } cases[] = {
      {"result", false, false, "token"},
      {"error", true, false, "refused"},
      {"cancelled", false, true, std::system_error(asio::error::operation_aborted).what()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    asio::cancellation_signal cancel;
    auto flight = std::make_shared<TokenFlight>();
    std::string outcome;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          TokenOutcome got = co_await flight_outcome(flight);
          try {
            if (got.error) std::rethrow_exception(got.error);
            outcome = got.token;
          } catch (const std::exception& e) {
            outcome = e.what();
          }
        },
        asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    std::thread ender;
    // Runs once the coroutine waits; the flight ends later on a thread of its own.
    asio::post(io, [&] {
      if (c.cancelled) cancel.emit(asio::cancellation_type::terminal);
      ender = std::thread([&] {
        std::this_thread::sleep_for(50ms);
        flight->finish(c.fails ? TokenOutcome{{}, std::make_exception_ptr(std::runtime_error("refused"))}
                               : TokenOutcome{"token", nullptr});
      });
    });
    io.run();
    ender.join();
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(flight->waiting(), 0u);
  }
}

// One connection of a provider of the test's making: it sends `in_the_clear` first (a STARTTLS
// go-ahead), reads `expect_upload` bytes over TLS, then sends `download` and closes.
struct OneExchange {
  OneExchange(const TestCa::ServerCert& cert, std::size_t expect_upload, std::string download,
              std::string in_the_clear = "")
      : server(cert, 1, [this, expect_upload, download = std::move(download), in_the_clear](TlsServer::Stream& stream) {
          asio::write(stream.next_layer(), asio::buffer(in_the_clear));
          stream.handshake(asio::ssl::stream_base::server);
          upload.resize(expect_upload);
          asio::read(stream, asio::buffer(upload));
          asio::write(stream, asio::buffer(download));
          std::error_code ignored;
          stream.shutdown(ignored);
        }) {}
  int port() const { return server.port(); }
  const std::string& failure() const { return server.failure; }

  std::string upload;  // declared before the server, whose thread writes it
  TlsServer server;
};

// Both relays, with the protocol log off and on, carry every byte as sent, a line longer than
// any line limit among them; the log shows that line in pieces.
TEST_F(RunControl, RelaysLargePayloadsByteExactThroughTls) {
  TestCa ca;
  const auto cert = ca.issue("localhost", {"DNS:localhost"});
  struct Case {
    const char* name;
    bool logged;
    std::size_t upload_size, download_size;
  } cases[] = {{"unlogged", false, 3 << 20, 12 << 20}, {"logged", true, 1 << 20, 2 << 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string long_line(200000, 'x');
    const std::string upload = pattern_bytes(c.upload_size, 1);
    const std::string download = pattern_bytes(c.download_size / 2, 2) + long_line + pattern_bytes(c.download_size / 2, 3);
    OneExchange server(cert, upload.size(), download);
    auto relay = [&](Connection local, RunContext& run) -> asio::awaitable<void> {
      auto remote = co_await Connection::connect("localhost", server.port(), make_client_context(ca.ca_file.string()));
      co_await relay_both(local, remote, c.logged, run.relay_chunk_size());
      remote.close();
      local.close();
    };
    EngineRun run(parent, {.pop = relay});
    asio::io_context io;
    tcp::socket client = connect_to(io, run.port("pop"));
    std::thread sender([&] { asio::write(client, asio::buffer(upload)); });
    std::string received(download.size(), '\0');
    asio::read(client, asio::buffer(received));
    sender.join();
    client.close();
    EXPECT_EQ(run.stop(), nullptr);
    EXPECT_EQ(server.failure(), "");
    EXPECT_TRUE(server.upload == upload);
    EXPECT_TRUE(received == download);
    EXPECT_EQ(run.output.text().find("<<< b'" + std::string(LINE_LIMIT, 'x')) != std::string::npos, c.logged);
  }
}

TEST(StartTls, BytesSentInTheClearAfterTheGoAheadFailTheUpgrade) {
  TestCa ca;
  const auto cert = ca.issue("localhost", {"DNS:localhost"});
  const std::string go_ahead = "220 2.0.0 Begin TLS negotiation now.\r\n";
  struct Case {
    const char* name;
    std::string injected;  // in the clear, in the same write as the go-ahead
    bool upgraded;
  } cases[] = {{"nothing after the go-ahead", "", true},
               {"a reply injected after it", "235 2.7.0 Logged in.\r\n", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OneExchange server(cert, 0, "250 over TLS\r\n", go_ahead + c.injected);
    asio::io_context io;
    std::string first, after_upgrade;
    std::exception_ptr error;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto conn = co_await Connection::connect("localhost", server.port(), nullptr);
          first = co_await conn.read_line();
          co_await conn.start_tls(make_client_context(ca.ca_file.string()), "localhost");
          after_upgrade = co_await conn.read_line();
        },
        [&](std::exception_ptr e) { error = e; });
    io.run();
    EXPECT_EQ(first, go_ahead);
    EXPECT_EQ(error == nullptr, c.upgraded);
    EXPECT_EQ(after_upgrade, c.upgraded ? "250 over TLS\r\n" : "");
  }
}

// A provider that takes the TCP connection and then says nothing: connect gives up at its limit,
// during the handshake, and closes the connection it made.
TEST(Connect, GivesUpOnAProviderThatNeverAnswersTheHandshake) {
  TestCa ca;
  asio::io_context io;
  tcp::acceptor silent(io, {asio::ip::address_v4::loopback(), 0});
  tcp::socket held(io);
  std::string after_limit;
  std::error_code error;
  const auto started = std::chrono::steady_clock::now();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await silent.async_accept(held, asio::use_awaitable);
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        try {
          auto conn = co_await Connection::connect("localhost", silent.local_endpoint().port(),
                                                   make_client_context(ca.ca_file.string()),
                                                   std::chrono::milliseconds(300));
        } catch (const std::system_error& e) {
          error = e.code();
        }
        // The proxy's side is closed: the provider reads its ClientHello, then the end.
        char byte;
        for (;;) {
          auto [ec, n] = co_await held.async_read_some(asio::buffer(&byte, 1),
                                                       asio::experimental::as_tuple(asio::use_awaitable));
          if (ec) break;
          after_limit += byte;
        }
      },
      asio::detached);
  io.run();
  EXPECT_EQ(error, std::errc::timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_FALSE(after_limit.empty()) << "the handshake had begun";
}

// The connections of a run share one provider TLS context. It must still check each
// connection's own host name, follow a change of the CA file within the run, and read the file
// anew at the next run.
TEST_F(RunControl, SharedProviderTlsContextFollowsTheCaFile) {
  TestCa first, second;
  TempDir dir;
  const std::filesystem::path ca_file = dir.path / "ca.pem";
  std::filesystem::copy_file(first.ca_file, ca_file);
  int provider_port = 0;
  auto check_provider = [&](Connection local, RunContext& run) -> asio::awaitable<void> {
    std::string answer = "accepted\r\n";
    try {
      const std::string host = "localhost";
      auto tls = run.provider_tls_context();
      Connection remote = co_await Connection::connect(host, provider_port, tls);
      remote.close();
    } catch (const std::system_error&) {
      answer = "refused\r\n";
    }
    co_await local.write(answer);
    local.close();
  };
  std::optional<EngineRun> run;
  // What the proxy made of a provider whose certificate `issuer` gave for `alt_name`.
  auto verdict = [&](const TestCa& issuer, const std::string& alt_name) {
    OneExchange provider(issuer.issue("provider", {alt_name}), 0, "+OK\r\n");
    provider_port = provider.port();
    asio::io_context io;
    tcp::socket client = connect_to(io, run->port("pop"));
    std::string reply;
    asio::read_until(client, asio::dynamic_buffer(reply), '\n');
    return reply;
  };

  args.ca_file = ca_file.string();
  run.emplace(parent, RunOptions{.pop = check_provider});
  EXPECT_EQ(verdict(first, "DNS:localhost"), "accepted\r\n");
  EXPECT_EQ(verdict(first, "DNS:mail.example.test"), "refused\r\n");
  args.ca_file = second.ca_file.string();
  EXPECT_EQ(verdict(first, "DNS:localhost"), "refused\r\n");
  EXPECT_EQ(verdict(second, "DNS:localhost"), "accepted\r\n");
  EXPECT_EQ(run->stop(), nullptr);

  std::filesystem::copy_file(second.ca_file, ca_file, std::filesystem::copy_options::overwrite_existing);
  args.ca_file = ca_file.string();
  run.emplace(parent, RunOptions{.pop = check_provider});
  EXPECT_EQ(verdict(first, "DNS:localhost"), "refused\r\n");
  EXPECT_EQ(verdict(second, "DNS:localhost"), "accepted\r\n");
  EXPECT_EQ(run->stop(), nullptr);
}

struct TrustCase {
  const char* name;
  const char* connect_host;
  std::vector<std::string> alt_names;
  bool with_ca_file;
  bool accepted;
};

class ProviderTrust : public ::testing::TestWithParam<TrustCase> {};

TEST_P(ProviderTrust, VerifiesIssuerAndHostName) {
  const TrustCase& c = GetParam();
  TestCa ca;
  OneExchange server(ca.issue("server", c.alt_names), 0, "+OK\r\n");
  asio::io_context io;
  std::string line;
  std::exception_ptr error;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto ctx = make_client_context(c.with_ca_file ? std::optional(ca.ca_file.string()) : std::nullopt);
        auto conn = co_await Connection::connect(c.connect_host, server.port(), ctx);
        line = co_await conn.read_line();
      },
      [&](std::exception_ptr e) { error = e; });
  io.run();
  if (c.accepted) {
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(line, "+OK\r\n");
  } else {
    EXPECT_NE(error, nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProviderTrust,
    ::testing::Values(TrustCase{"HostName", "localhost", {"DNS:localhost"}, true, true},
                      TrustCase{"AddressLiteral", "127.0.0.1", {"IP:127.0.0.1"}, true, true},
                      TrustCase{"OtherHostName", "localhost", {"DNS:mail.example.test"}, true, false},
                      TrustCase{"NameWhereAddressIsNeeded", "127.0.0.1", {"DNS:localhost"}, true, false},
                      TrustCase{"UnknownIssuer", "localhost", {"DNS:localhost"}, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Two connections to the provider's POP3 server, the first still open: whether the second one
// resumed the first one's TLS session. Both must work whether the provider resumes or not, and a
// session belongs to the host name and the context (CA file) that verified it.
TEST(TlsResumption, SecondConnectionResumesOnlyWhereTheSessionBelongs) {
  struct Case {
    const char* name;
    bool provider_resumes;
    const char* second_host;
    bool same_context;  // false: a context made anew, as after a change of CA file
    bool resumed;
  } cases[] = {{"provider refuses resumption", false, "localhost", true, false},
               {"provider resumes", true, "localhost", true, true},
               {"another name of the same server", true, "127.0.0.1", true, false},
               {"another context", true, "localhost", false, false}};
  Peers refusing, resuming(PeersOptions{.tls_resumption = true});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peers& peers = c.provider_resumes ? resuming : refusing;
    const int port = peers.info()["pop3s"]["port"];
    const auto first_context = make_client_context(peers.ca_file());
    std::vector<std::string> greetings;
    std::vector<bool> resumed;
    std::exception_ptr error;
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto first = co_await Connection::connect("localhost", port, first_context);
          // A TLS 1.3 ticket comes after the handshake: reading the greeting takes it in.
          std::string greeting = co_await first.read_line();
          greetings.push_back(greeting);
          const auto second_context = c.same_context ? first_context : make_client_context(peers.ca_file());
          auto second = co_await Connection::connect(c.second_host, port, second_context);
          greeting = co_await second.read_line();
          greetings.push_back(greeting);
          resumed = {first.tls_resumed(), second.tls_resumed()};
          first.close();
          second.close();
        },
        [&](std::exception_ptr e) { error = e; });
    io.run();
    ASSERT_EQ(error, nullptr);
    ASSERT_EQ(greetings.size(), 2u);
    for (const auto& greeting : greetings) EXPECT_TRUE(greeting.starts_with("+OK")) << greeting;
    EXPECT_EQ(resumed, (std::vector<bool>{false, c.resumed}));
  }
}

}  // namespace
