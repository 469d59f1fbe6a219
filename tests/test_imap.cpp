// Mail clients read mail through the IMAP proxy from the harness's Dovecot, which checks every
// XOAUTH2 token at the harness's OAuth server.
#include <gtest/gtest.h>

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
#include "vaneproxy/proto/base64.hpp"
#include "vaneproxy/run/run.hpp"

using namespace vaneproxy;

namespace {

const std::string ALICE = "alice@example.test", BOB = "bob@example.test";
// Has a token file whose token the OAuth server never issued.
const std::string MALLORY = "mallory@example.test";
// Listed in tests/secrets.txt: the run's scan fails when it reaches the output.
const std::string PASSWORD = "any-password";
// STARTTLS: the fixture's store holds the certificate of the proxy's own TLS toward the client.
const std::string CAPABILITIES = "IMAP4rev1 STARTTLS AUTH=PLAIN SASL-IR LITERAL+ ID";

class ImapProxy : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peers_ = new Peers();
    store_ = new TempDir();
    params = Params(peers_->client_config());
    params.store_dir = store_->path;
    for (const auto& user : {ALICE, BOB}) {
      tokens_[user] = peers_->token(user);
      peers_->write_token_file(params.store_dir, user, tokens_[user]);
    }
    peers_->write_token_file(params.store_dir, MALLORY, "never-issued");
  }
  static void TearDownTestSuite() {
    delete store_;
    delete peers_;
  }

  void SetUp() override {
    args = Args{};
    args.no_smtp = true;
    args.no_pop = true;
    args.imap_port = 0;
    args.ca_file = peers_->ca_file();
    params.email.reset();
  }

  int start() {
    run_.emplace(parent_);
    return run_->port("imap");
  }
  std::string log() { return run_->output.text(); }

  // The greeting, checked: the provider's, with the proxy's capabilities.
  static void read_greeting(LineClient& client) {
    const std::string greeting = client.read_line();
    EXPECT_TRUE(greeting.starts_with("* OK [CAPABILITY " + CAPABILITIES + "] ")) << greeting;
  }

  static Peers* peers_;
  static TempDir* store_;
  static std::map<std::string, std::string> tokens_;
  ProxyParent parent_;
  std::optional<EngineRun> run_;
};

Peers* ImapProxy::peers_ = nullptr;
TempDir* ImapProxy::store_ = nullptr;
std::map<std::string, std::string> ImapProxy::tokens_;

std::string plain_response(const std::string& user) { return base64_encode(std::string("\0", 1) + user + '\0' + PASSWORD); }

// imaplib as a mail client uses it: every message fetched (the 20 MB one included), a folder of
// its own with an APPEND, and IDLE that hears a message arrive from a second connection. Then
// curl for one message, in the clear and over STARTTLS with the proxy's certificate checked.
TEST_F(ImapProxy, RealClientsReadEveryMessageByteForByte) {
  const int port = start();
  const auto expected = peers_->mailbox_messages();
  ASSERT_GE(expected.size(), 2u);

  auto session = run_command("/usr/bin/python3 " + source_path("tests/clients/imap_session.py") + " " +
                             std::to_string(port) + " " + ALICE + " " + PASSWORD);
  ASSERT_EQ(session.status, 0) << session.output << log();
  const auto seen = nlohmann::json::parse(session.output);
  ASSERT_EQ(seen["messages"].size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto got = base64_decode(seen["messages"][i].get<std::string>());
    EXPECT_TRUE(got == expected[i]) << "message " << i + 1 << ": " << got.size() << " bytes, expected "
                                    << expected[i].size();
  }
  EXPECT_GT(seen["idle_exists"].get<int>(), 0) << session.output;
  EXPECT_EQ(seen["logout"][0], "BYE") << session.output;

  for (const std::string& tls :
       std::vector<std::string>{"", "--ssl-reqd --cacert " + (store_->path / LOCAL_TLS_CERT_FILE).string()}) {
    auto first = run_command("curl -sS " + tls + " 'imap://localhost:" + std::to_string(port) + "/INBOX;UID=1' -u " +
                             ALICE + ":x");
    EXPECT_EQ(first.status, 0) << tls << "\n" << log();
    EXPECT_TRUE(first.output == expected[0]) << tls << ": " << first.output.size() << " bytes";
  }
}

// The login dialogue line by line: what the client sends, and how the reply it then reads
// begins. Every case ends logged in, or refused, on a connection that still answers.
TEST_F(ImapProxy, LoginDialogue) {
  const std::string logged_in = "a9 OK [CAPABILITY IMAP4rev1 ";
  const std::string selected = "* FLAGS";
  struct Step {
    std::string send;
    std::string reply;  // how the next line read begins
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"LOGIN with atoms",
       {{"a9 LOGIN " + ALICE + " " + PASSWORD + "\r\n", logged_in}, {"a10 SELECT INBOX\r\n", selected}}},
      {"LOGIN with quoted strings",
       {{"a9 login \"" + ALICE + "\" \"" + PASSWORD + "\"\r\n", logged_in}, {"a10 SELECT INBOX\r\n", selected}}},
      {"LOGIN with literals the client waits for",
       {{"a9 LOGIN {" + std::to_string(ALICE.size()) + "}\r\n", "+ "},
        {ALICE + " {" + std::to_string(PASSWORD.size()) + "}\r\n", "+ "},
        {PASSWORD + "\r\n", logged_in}}},
      {"LOGIN with literals sent at once",
       {{"a9 LOGIN {" + std::to_string(ALICE.size()) + "+}\r\n" + ALICE + " {" + std::to_string(PASSWORD.size()) +
             "+}\r\n" + PASSWORD + "\r\n",
         logged_in}}},
      {"AUTHENTICATE PLAIN with an initial response",
       {{"a9 AUTHENTICATE PLAIN " + plain_response(ALICE) + "\r\n", logged_in}}},
      {"AUTHENTICATE PLAIN after the prompt",
       {{"a9 AUTHENTICATE PLAIN\r\n", "+ "}, {plain_response(ALICE) + "\r\n", logged_in}}},
      {"CAPABILITY, ID and NOOP before the login",
       {{"a1 CAPABILITY\r\n", "* CAPABILITY " + CAPABILITIES + "\r\n"},
        {"", "a1 OK "},
        {"a2 ID (\"name\" \"test\")\r\n", "* ID NIL\r\n"},
        {"", "a2 OK "},
        {"a3 NOOP\r\n", "a3 OK "},
        {"a9 LOGIN " + BOB + " x\r\n", logged_in}}},
      {"commands before the login refused, then the login",
       {{"a1 SELECT INBOX\r\n", "a1 BAD "},
        {"a2 AUTHENTICATE XOAUTH2 eA==\r\n", "a2 NO "},
        {"a3 LOGIN onlyuser\r\n", "a3 BAD "},
        {"a4 LOGIN \"unterminated\r\n", "a4 BAD "},
        {"a5 AUTHENTICATE PLAIN\r\n", "+ "},
        {"*\r\n", "a5 BAD "},
        {"a9 LOGIN " + ALICE + " " + PASSWORD + "\r\n", logged_in}}},
      {"refused token, then another account",
       {{"a8 LOGIN " + MALLORY + " " + PASSWORD + "\r\n", "a8 NO "},
        {"a9 LOGIN " + ALICE + " " + PASSWORD + "\r\n", logged_in}}},
      {"LOGOUT before the login",
       {{"a1 LOGOUT\r\n", "* BYE "}, {"", "a1 OK "}}},
  };
  const int port = start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineClient client(port);
    read_greeting(client);
    for (const auto& [send, reply] : c.steps) {
      if (!send.empty()) client.send(send);
      const std::string line = client.read_line();
      EXPECT_TRUE(line.starts_with(reply)) << "sent " << send << "got " << line << log();
      // Untagged lines before the one expected, as after SELECT.
      if (reply == selected)
        while (!client.read_line().starts_with("a10 ")) {
        }
    }
  }
  EXPECT_EQ(run_->stop(), nullptr);
  const std::string text = log();
  EXPECT_NE(text.find("LOGIN \"" + ALICE + "\" ***"), std::string::npos) << text;
  EXPECT_NE(text.find("!>> b'V1 AUTHENTICATE XOAUTH2 ***\\r\\n'"), std::string::npos) << text;
  for (const std::string& secret : {PASSWORD, tokens_[ALICE], tokens_[BOB]})
    EXPECT_EQ(text.find(secret), std::string::npos) << "a secret in the log:\n" << text;
  EXPECT_EQ(text.find("rror"), std::string::npos) << text;
}

// A port probe, or an account wizard that asks what is offered and leaves: no error line, no
// failure reply, no login at the provider.
TEST_F(ImapProxy, ProbesEndQuietly) {
  const std::vector<std::pair<const char*, std::vector<std::string>>> probes = {
      {"connect and close", {}},
      {"read the greeting and close", {""}},
      {"CAPABILITY then close", {"p1 CAPABILITY\r\n"}},
      {"STARTTLS, then close before the handshake", {"p1 STARTTLS\r\n"}},
      {"a literal announced, then close", {"p1 LOGIN {5}\r\n"}},
  };
  const int port = start();
  for (const auto& [name, lines] : probes) {
    LineClient client(port);
    if (lines.empty()) continue;
    read_greeting(client);
    for (const std::string& line : lines) {
      if (line.empty()) continue;
      client.send(line);
      EXPECT_FALSE(client.read_line().empty()) << name;
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(run_->stop(), nullptr);
  const std::string text = log();
  for (const char* needle : {"rror", "AUTHENTICATE XOAUTH2", "<<! b'* BYE"})
    EXPECT_EQ(text.find(needle), std::string::npos) << needle << "\n" << text;
}

// IMAP IDLE is silent on both sides until mail comes, for up to 29 minutes: the IMAP proxy's idle
// time limit is its own, longer than the other proxies' (shortened here to seconds).
TEST_F(ImapProxy, IdleOutlastsTheIdleLimitOfTheOtherProxies) {
  const TimeLimits saved = params.time_limits;
  params.time_limits.idle = std::chrono::seconds(1);
  params.time_limits.imap_idle = std::chrono::seconds(6);
  const int port = start();
  LineClient client(port);
  read_greeting(client);
  client.send("a1 LOGIN " + ALICE + " x\r\na2 EXAMINE INBOX\r\n");
  while (!client.read_line().starts_with("a2 ")) {
  }
  client.send("a3 IDLE\r\n");
  EXPECT_TRUE(client.read_line().starts_with("+ ")) << log();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  client.send("DONE\r\n");
  // Dovecot may say "* OK Still here" during IDLE first.
  std::string done = client.read_line();
  while (done.starts_with("* ")) done = client.read_line();
  EXPECT_TRUE(done.starts_with("a3 OK ")) << log();
  params.time_limits = saved;
  // Past its own limit, an idle client is let go.
  EXPECT_EQ(client.read_line(), "* BYE Failed\r\n") << log();
  EXPECT_TRUE(client.closed_by_server()) << log();
  EXPECT_TRUE(run_->output.wait_for("TimedOut: The mail client did not complete a line or a write within 6 s"));
}

// Mallory's token file holds a token that the provider refuses: only Alice's logs in.
TEST_F(ImapProxy, ConfiguredAddressWinsOverTheClientsUserName) {
  params.email = ALICE;
  const int port = start();
  LineClient client(port);
  read_greeting(client);
  client.send("a1 LOGIN " + MALLORY + " x\r\na2 NAMESPACE\r\n");
  EXPECT_TRUE(client.read_line().starts_with("a1 OK ")) << log();
  EXPECT_TRUE(client.read_line().starts_with("* NAMESPACE")) << log();
}

}  // namespace
