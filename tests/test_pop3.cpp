// A mail client fetches mail through the POP3 proxy from the harness's Dovecot, which checks
// every XOAUTH2 token at the harness's OAuth server.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <thread>

#include "engine_run.hpp"
#include "line_client.hpp"
#include "peers.hpp"
#include "test_ca.hpp"
#include "test_paths.hpp"
#include "vaneproxy/config/options.hpp"
#include "vaneproxy/config/params.hpp"
#include "vaneproxy/net/tls_server.hpp"
#include "vaneproxy/oauth/client.hpp"
#include "vaneproxy/proto/base64.hpp"
#include "vaneproxy/run/run.hpp"
#include "vaneproxy/session/pop3.hpp"

using namespace vaneproxy;
namespace fs = std::filesystem;

namespace {

const std::string ALICE = "alice@example.test", BOB = "bob@example.test";
// Has a token file whose token the OAuth server never issued.
const std::string MALLORY = "mallory@example.test";
// STLS: the fixture's store holds the certificate of the proxy's own TLS toward the client.
const std::string CAPABILITIES = "+OK Capability list follows\r\nUSER\r\nTOP\r\nUIDL\r\nSTLS\r\n.\r\n";

class PopProxy : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peers_ = new Peers();
    store_ = new TempDir();
    params = Params(peers_->client_config());
    params.store_dir = store_->path;
    for (const auto& user : {ALICE, BOB}) peers_->write_token_file(params.store_dir, user, peers_->token(user));
    peers_->write_token_file(params.store_dir, MALLORY, "never-issued");
  }
  static void TearDownTestSuite() {
    delete store_;
    delete peers_;
  }

  void SetUp() override {
    args = Args{};
    args.no_smtp = true;
    args.pop_port = 0;
    args.no_imap = true;
    args.ca_file = peers_->ca_file();
    params.mode = DEFAULT_MODE;
    params.email.reset();
  }

  int start() {
    run_.emplace(parent_);
    return run_->port("pop");
  }
  std::string log() { return run_->output.text(); }

  // Logs in through the proxy and returns the client with the provider's "+OK" read.
  std::unique_ptr<LineClient> logged_in(int port, const std::string& user) {
    auto client = std::make_unique<LineClient>(port);
    EXPECT_TRUE(client->read_line().starts_with("+OK"));
    client->send("USER " + user + "\r\n");
    EXPECT_EQ(client->read_line(), "+OK send PASS\r\n");
    client->send("PASS s3cret-never-used\r\n");
    EXPECT_EQ(client->read_line(), "+OK Logged in.\r\n");
    return client;
  }

  static Peers* peers_;
  static TempDir* store_;
  ProxyParent parent_;
  std::optional<EngineRun> run_;
};

Peers* PopProxy::peers_ = nullptr;
TempDir* PopProxy::store_ = nullptr;

TEST_F(PopProxy, RealClientsFetchEveryMessageByteExact) {
  int port = start();
  const auto expected = peers_->mailbox_messages();
  ASSERT_GE(expected.size(), 2u);

  auto session = run_command("/usr/bin/python3 " + source_path("tests/clients/pop_fetch.py") + " " +
                             std::to_string(port) + " " + ALICE + " any-password");
  ASSERT_EQ(session.status, 0) << log();
  auto seen = nlohmann::json::parse(session.output);
  EXPECT_EQ(seen["stat"][0], expected.size());
  EXPECT_EQ(seen["list"].size(), expected.size());
  EXPECT_EQ(seen["uidl"].size(), expected.size());
  ASSERT_EQ(seen["messages"].size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    auto got = base64_decode(seen["messages"][i].get<std::string>());
    EXPECT_TRUE(got == expected[i]) << "message " << i + 1 << ": " << got.size() << " bytes, expected "
                                    << expected[i].size();
  }
  EXPECT_TRUE(seen["quit"].get<std::string>().starts_with("+OK"));

  auto first = run_command("curl -sS pop3://127.0.0.1:" + std::to_string(port) + "/1 -u " + ALICE + ":anything");
  EXPECT_EQ(first.status, 0);
  EXPECT_TRUE(first.output == expected[0]) << first.output.size() << " bytes";

  // Over STLS, the client checking the proxy's certificate, by address and by name.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    auto over_tls = run_command("curl -sS --ssl-reqd --cacert " + (store_->path / LOCAL_TLS_CERT_FILE).string() +
                                " pop3://" + host + ":" + std::to_string(port) + "/2 -u " + ALICE + ":anything");
    EXPECT_EQ(over_tls.status, 0) << host << "\n" << log();
    EXPECT_TRUE(over_tls.output == expected[1]) << host << ": " << over_tls.output.size() << " bytes";
  }
}

TEST_F(PopProxy, CapabilitiesAreTheProxysOwnAndQuitNeedsNoLogin) {
  int port = start();
  for (bool capa_first : {true, false}) {
    LineClient client(port);
    EXPECT_TRUE(client.read_line().starts_with("+OK"));
    if (capa_first) {
      client.send("CAPA\r\n");
      std::string list;
      while (!list.ends_with(".\r\n")) list += client.read_line();
      EXPECT_EQ(list, CAPABILITIES);
    }
    client.send("QUIT\r\n");
    EXPECT_TRUE(client.read_line().starts_with("+OK")) << "QUIT reaches the provider";
    EXPECT_TRUE(client.closed_by_server());
  }
  EXPECT_EQ(log().find("!>> b'AUTH"), std::string::npos) << log();
}

// A port probe, or an account wizard that asks what is offered and leaves: no error line, no
// failure reply, no login at the provider.
TEST_F(PopProxy, ProbesEndQuietly) {
  const std::vector<std::pair<const char*, std::vector<std::string>>> probes = {
      {"connect and close", {}},
      {"read the greeting and close", {""}},
      {"CAPA then close", {"CAPA\r\n"}},
      {"STLS, then close before the handshake", {"STLS\r\n"}},
      {"USER then close", {"USER " + ALICE + "\r\n"}},
  };
  int port = start();
  for (const auto& [name, lines] : probes) {
    LineClient client(port);
    if (lines.empty()) continue;
    EXPECT_TRUE(client.read_line().starts_with("+OK")) << name;
    for (const std::string& line : lines) {
      if (line.empty()) continue;
      client.send(line);
      std::string reply = client.read_line();
      if (line == "CAPA\r\n")
        while (reply != ".\r\n") reply = client.read_line();
    }
  }
  // Time for the exchanges to see the clients gone (an error would be written within
  // milliseconds); the stop then ends anything left.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(run_->stop(), nullptr);
  const std::string text = log();
  for (const char* needle : {"rror", "!>> b'AUTH", "No user name", "<<! b'-ERR\\r\\n'"})
    EXPECT_EQ(text.find(needle), std::string::npos) << needle << "\n" << text;
  EXPECT_NE(text.find(">>> b'STLS\\r\\n'"), std::string::npos) << text;
}

// A client set to TLS from the start on the plain port: its handshake is named as such at once,
// instead of waiting for a line that never comes.
TEST_F(PopProxy, TlsFromTheStartOnThePlainPortIsNamed) {
  int port = start();
  auto implicit_tls = run_command("curl -sS --max-time 20 -k pop3s://127.0.0.1:" + std::to_string(port) + "/ -u " +
                                  ALICE + ":x");
  EXPECT_NE(implicit_tls.status, 0);
  const std::string named = "A mail client started TLS on the plain port " + std::to_string(port);
  EXPECT_TRUE(run_->output.wait_for(named, std::chrono::seconds(5))) << log();
  EXPECT_EQ(log().find("!>> b'AUTH"), std::string::npos) << "no login at the provider";
}

TEST_F(PopProxy, LoginOutcomes) {
  int port = start();
  struct Case {
    const char* name;
    std::optional<std::string> configured;
    std::vector<std::pair<std::string, std::string>> exchange;  // line sent, reply expected
  } cases[] = {
      {"refused token", std::nullopt,
       {{"USER " + MALLORY + "\r\n", "+OK send PASS\r\n"}, {"PASS x\r\n", "-ERR Bad login\r\n"}}},
      {"configured address wins over USER", ALICE,
       {{"USER " + BOB + "\r\n", "+OK send PASS\r\n"}, {"PASS x\r\n", "+OK Logged in.\r\n"},
        {"STAT\r\n", "+OK " + std::to_string(peers_->mailbox_messages().size()) + " "}}},
      // What the login does not take is refused and the dialogue goes on: a client that tries
      // AUTH or APOP first then logs in with USER and PASS.
      {"AUTH and APOP refused, then the login", std::nullopt,
       {{"AUTH PLAIN\r\n", "-ERR malformed command\r\n"}, {"APOP a b\r\n", "-ERR malformed command\r\n"},
        {"USER " + ALICE + "\r\n", "+OK send PASS\r\n"}, {"PASS x\r\n", "+OK Logged in.\r\n"}}},
      // The password before the user name: refused, never logged, and the login goes on.
      {"PASS before USER", ALICE,
       {{"PASS early-s3cret\r\n", "-ERR malformed command\r\n"}, {" pass\tearly-s3cret\r\n", "-ERR malformed command\r\n"},
        {"USER " + BOB + "\r\n", "+OK send PASS\r\n"}, {"PASS x\r\n", "+OK Logged in.\r\n"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    params.email = c.configured;
    publish_params();
    LineClient client(port);
    EXPECT_TRUE(client.read_line().starts_with("+OK"));
    for (const auto& [line, reply] : c.exchange) {
      client.send(line);
      EXPECT_TRUE(client.read_line().starts_with(reply)) << reply;
    }
    if (c.exchange.back().second != "+OK ") continue;
    client.send("QUIT\r\n");
    EXPECT_TRUE(client.read_line().starts_with("+OK"));
  }
  std::string text = log();
  EXPECT_NE(text.find("User: b'" + BOB + "'"), std::string::npos);
  EXPECT_EQ(text.find("early-s3cret"), std::string::npos) << text;
  EXPECT_NE(text.find(">>> b' pass\\t***\\r\\n'"), std::string::npos) << text;
}

TEST_F(PopProxy, MicrosoftModeSendsTheResponseOnALineOfItsOwn) {
  params.mode = MS_MODE;
  int port = start();
  auto client = logged_in(port, ALICE);
  client->send("QUIT\r\n");
  EXPECT_TRUE(client->read_line().starts_with("+OK"));
  std::string text = log();
  auto auth = text.find("!>> b'AUTH XOAUTH2\\r\\n'\n<<< b'+ \\r\\n'\n!>> b'***\\r\\n'\n");
  EXPECT_NE(auth, std::string::npos) << text;
}

TEST_F(PopProxy, UntrustedProviderCertificateFailsTheConnection) {
  args.ca_file.reset();
  int port = start();
  LineClient client(port);
  EXPECT_EQ(client.read_line(), "-ERR\r\n");
  EXPECT_TRUE(client.closed_by_server());
  EXPECT_TRUE(run_->output.wait_for("certificate verify failed")) << log();
}

TEST_F(PopProxy, ProtocolLogFollowsVerbosityAndMasksCredentials) {
  int port = start();
  const std::string token = peers_->token(ALICE);
  peers_->write_token_file(params.store_dir, ALICE, token);
  {
    auto client = logged_in(port, ALICE);
    client->send("STAT\r\n");
    EXPECT_TRUE(client->read_line().starts_with("+OK"));
    client->send("QUIT\r\n");
    client->read_line();
  }
  // Both relays log their end of stream, in either order.
  ASSERT_TRUE(run_->output.wait_for("<<< b''\n"));
  ASSERT_TRUE(run_->output.wait_for(">>> b''\n"));
  std::string verbose_log = log();
  for (std::string_view entry :
       {">>> b'USER alice@example.test\\r\\n'", "User: b'alice@example.test'", ">>> b'PASS ***\\r\\n'",
        "<<! b'+OK send PASS\\r\\n'", "!>> b'AUTH XOAUTH2 ***\\r\\n'", "<<< b'+OK Logged in.\\r\\n'",
        ">>> b'STAT\\r\\n'", "Connect to localhost:"})
    EXPECT_NE(verbose_log.find(entry), std::string::npos) << entry << "\n" << verbose_log;
  EXPECT_EQ(verbose_log.find("s3cret"), std::string::npos);
  EXPECT_EQ(verbose_log.find(token), std::string::npos);

  args.verbose = false;
  {
    auto client = logged_in(port, ALICE);
    client->send("QUIT\r\n");
    client->read_line();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(log(), verbose_log) << "nothing is logged while verbosity is off";
}

TEST_F(PopProxy, StopEndsAConnectionThatWaitsForAuthorization) {
  std::atomic<int> browser_opened = 0;
  oauth::set_browser_opener([&](const std::string&, std::stop_token) { return ++browser_opened, true; });
  params.redirect_port = free_port();  // nobody completes this authorization
  int port = start();
  LineClient waiting(port);
  waiting.read_line();
  waiting.send("USER nobody@example.test\r\n");
  waiting.read_line();
  waiting.send("PASS x\r\n");
  for (int i = 0; i < 100 && browser_opened == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(browser_opened, 1) << log();

  // The wait holds up nobody else.
  auto other = logged_in(port, ALICE);
  other->send("QUIT\r\n");
  EXPECT_TRUE(other->read_line().starts_with("+OK"));

  auto stopping = std::chrono::steady_clock::now();
  EXPECT_EQ(run_->stop(), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(5));
  EXPECT_TRUE(waiting.closed_by_server()) << "closed without a failure reply";
  EXPECT_TRUE(log().ends_with("=== Stop ===\n")) << log();
  oauth::set_browser_opener(nullptr);
}

// A stop ends a relayed connection: both sides closed by the time the run has ended, without a
// failure reply or an error line.
TEST_F(PopProxy, StopClosesBothSidesOfARelayedConnectionAtOnce) {
  const std::size_t sockets_before = open_sockets();
  int port = start();
  auto client = logged_in(port, ALICE);
  client->send("STAT\r\n");
  EXPECT_TRUE(client->read_line().starts_with("+OK"));
  const std::size_t log_start = log().size();

  EXPECT_EQ(run_->stop(), nullptr);
  EXPECT_TRUE(client->closed_by_server(std::chrono::milliseconds(500)));
  EXPECT_EQ(open_sockets(), sockets_before + 1) << "the test's client alone is left open";
  EXPECT_EQ(log().substr(log_start), "=== Stop ===\n");
}

}  // namespace
