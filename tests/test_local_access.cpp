// Who may drive the proxies: only the account that runs them, and only a mail client. Real
// clients of another account and real web-form posts against both proxies, with the harness's
// Dovecot behind them.
#include <gtest/gtest.h>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <sstream>

#include "engine_run.hpp"
#include "line_client.hpp"
#include "peers.hpp"
#include "test_paths.hpp"
#include "vaneproxy/config/options.hpp"
#include "vaneproxy/config/params.hpp"
#include "vaneproxy/platform/peer_account.hpp"
#include "vaneproxy/proto/command_line.hpp"
#include "vaneproxy/run/run.hpp"
#include "vaneproxy/session/pop3.hpp"
#include "vaneproxy/session/smtp.hpp"

using namespace vaneproxy;
namespace fs = std::filesystem;

namespace {

const std::string ALICE = "alice@example.test";
constexpr std::uint32_t NOBODY_ACCOUNT = 65534;

// A kernel answer of `type` with `body` after its header.
template <typename Body>
std::string netlink_answer(std::uint16_t type, const Body& body, std::size_t cut = 0) {
  nlmsghdr header{};
  header.nlmsg_len = NLMSG_HDRLEN + sizeof body;
  header.nlmsg_type = type;
  std::string answer(reinterpret_cast<const char*>(&header), sizeof header);
  answer.append(reinterpret_cast<const char*>(&body), sizeof body);
  return answer.substr(0, answer.size() - cut);
}

TEST(SocketDiagOwner, KernelAnswers) {
  inet_diag_msg socket{};
  socket.idiag_uid = NOBODY_ACCOUNT;
  socket.idiag_inode = 4711;
  // What the kernel says of a socket that its process has closed (orphaned, or in time-wait).
  inet_diag_msg closed{};
  closed.idiag_uid = 0;
  closed.idiag_inode = 0;
  nlmsgerr unknown{}, forbidden{};
  unknown.error = -ENOENT;
  forbidden.error = -EPERM;
  struct Case {
    const char* name;
    std::string answer;
    std::optional<std::uint32_t> owner;
    bool fails;
  } cases[] = {
      {"the socket's record", netlink_answer(SOCK_DIAG_BY_FAMILY, socket), NOBODY_ACCOUNT, false},
      {"no such socket", netlink_answer(NLMSG_ERROR, unknown), std::nullopt, false},
      {"a closed socket is nobody's, not the superuser's", netlink_answer(SOCK_DIAG_BY_FAMILY, closed), std::nullopt,
       false},
      {"another error", netlink_answer(NLMSG_ERROR, forbidden), std::nullopt, true},
      {"record cut short", netlink_answer(SOCK_DIAG_BY_FAMILY, socket, 4), std::nullopt, true},
      {"header only", netlink_answer(SOCK_DIAG_BY_FAMILY, socket).substr(0, NLMSG_HDRLEN), std::nullopt, true},
      {"end of a dump", netlink_answer(NLMSG_DONE, 0), std::nullopt, true},
  };
  for (const auto& c : cases) {
    if (c.fails) {
      EXPECT_ANY_THROW(socket_diag_owner(c.answer)) << c.name;
    } else {
      EXPECT_EQ(socket_diag_owner(c.answer), c.owner) << c.name;
    }
  }
}

TEST(HttpLine, RequestLinesAndHeadersButNoMailCommand) {
  struct Case {
    std::string line;
    bool http;
  } cases[] = {
      {"POST / HTTP/1.1\r\n", true},
      {"GET /favicon.ico HTTP/1.0\n", true},
      {"PRI * HTTP/2.0\r\n", true},
      {"Host: 127.0.0.1:8110\r\n", true},
      {"Content-Type:text/plain\r\n", true},
      {"sec-fetch-mode: no-cors\r\n", true},
      {"USER alice@example.test\r\n", false},
      {"PASS pass:with:colons\r\n", false},
      {"MAIL FROM:<alice@example.test>\r\n", false},
      {"mail from:<a@b> SIZE=10\r\n", false},
      {"AUTH PLAIN AGFsaWNlAHg=\r\n", false},
      {"dXNlcjpuYW1l\r\n", false},
      {":\r\n", false},
      {"\r\n", false},
      {"EHLO HTTP/1.1\r\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_http_line(c.line), c.http) << c.line;
}

class LocalAccess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peers_ = new Peers();
    char dir[] = "/tmp/vp-access-XXXXXX";
    store_ = mkdtemp(dir);
    peers_->write_token_file(store_, ALICE, peers_->token(ALICE));
  }
  static void TearDownTestSuite() {
    delete peers_;
    fs::remove_all(store_);
  }

  void SetUp() override {
    configure_for(*peers_, store_);
    // With the account configured and its token cached, any accepted command logs in.
    params.email = ALICE;
    engine_.emplace(parent_);
    pop_ = engine_->port("pop");
    smtp_ = engine_->port("smtp");
    imap_ = engine_->port("imap");
  }
  void TearDown() override { engine_.reset(); }

  std::string log() const { return engine_->output.text(); }

  // The mailbox's STAT answer, from a login of our own through the proxy.
  std::string mailbox_stat() const {
    LineClient client(pop_);
    client.read_line();
    for (const std::string& command : {"USER " + ALICE + "\r\n", std::string("PASS x\r\n")}) {
      client.send(command);
      client.read_line();
    }
    client.send("STAT\r\n");
    std::string stat = client.read_line();
    client.send("QUIT\r\n");
    client.read_line();
    return stat;
  }

  nlohmann::json unwanted(const std::string& how, const std::string& host = "127.0.0.1") const {
    auto result = run_command("UNWANTED_HOST=" + host + " /usr/bin/python3 " +
                              source_path("tests/clients/unwanted_client.py") + " " + how + " " + std::to_string(pop_) + " " +
                              std::to_string(smtp_) + " " + std::to_string(imap_));
    EXPECT_EQ(result.status, 0);
    return nlohmann::json::parse(result.output, nullptr, false);
  }

  static inline Peers* peers_ = nullptr;
  static inline fs::path store_;
  ProxyParent parent_;
  std::optional<EngineRun> engine_;
  int pop_ = 0, smtp_ = 0, imap_ = 0;
};

// On both loopback addresses: a client that finds "localhost" at ::1 meets the same door.
TEST_F(LocalAccess, AnotherAccountIsRefusedAndTheOwnAccountServed) {
  ASSERT_EQ(::geteuid(), 0u) << "switching to another account needs root";
  std::size_t refusals = 0;
  for (const std::string host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    auto seen = unwanted("account " + std::to_string(NOBODY_ACCOUNT), host);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], (nlohmann::json{{"received", "-ERR\r\n"}, {"closed", true}}));
    EXPECT_EQ(seen[1], (nlohmann::json{{"received", "535 Authentication failed\r\n"}, {"closed", true}}));
    EXPECT_EQ(seen[2], (nlohmann::json{{"received", "* BYE Failed\r\n"}, {"closed", true}}));
    refusals += 3;
  }
  const std::string refused = "AccountRefused: Connection of account 65534 refused";
  EXPECT_TRUE(engine_->output.wait_for(refused));
  const std::string text = log();
  std::size_t lines = 0;
  for (std::size_t at = text.find(refused); at != std::string::npos; at = text.find(refused, at + 1)) ++lines;
  EXPECT_EQ(lines, refusals) << "one error line for each connection\n" << text;
  EXPECT_EQ(text.find("Connect to "), std::string::npos) << "the provider was contacted\n" << text;

  LineClient pop(pop_), smtp(smtp_);
  EXPECT_EQ(pop.read_line(), "+OK Dovecot (Debian) ready.\r\n");
  EXPECT_TRUE(smtp.read_line().starts_with("220 ")) << log();
  // The own account is served on ::1 too.
  auto over_v6 = run_command("curl -sS pop3://[::1]:" + std::to_string(pop_) + "/1 -u " + ALICE + ":x");
  EXPECT_EQ(over_v6.status, 0) << log();
  EXPECT_TRUE(over_v6.output == peers_->mailbox_messages()[0]) << over_v6.output.size() << " bytes";
}

TEST_F(LocalAccess, ClientsThatCloseAtOnceAreNeitherAdmittedNorReported) {
  // Run as root, the kernel's account 0 for a closed socket would be the proxy's own account.
  ASSERT_EQ(::geteuid(), 0u) << "switching to another account needs root";
  auto probes = unwanted("probe " + std::to_string(NOBODY_ACCOUNT) + " 300");
  ASSERT_EQ(probes.size(), 3u);
  // Connections are looked at in the order they came: once our own is served, every probe has
  // been admitted or not.
  const std::string stat = mailbox_stat();
  ASSERT_TRUE(stat.starts_with("+OK ")) << stat;
  const std::string text = log();
  std::size_t connects = 0;
  for (std::size_t at = text.find("Connect to "); at != std::string::npos; at = text.find("Connect to ", at + 1))
    ++connects;
  EXPECT_EQ(connects, 1u) << "a probe of another account reached the provider\n" << text;
  EXPECT_EQ(text.find("Connection of account 0 "), std::string::npos) << text;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("AccountRefused")) {
      EXPECT_TRUE(line.starts_with("AccountRefused: Connection of account 65534 refused")) << line;
    }
  }
}

TEST_F(LocalAccess, WebFormPostedToTheProxiesIsDroppedBeforeAnyCommandReachesTheProvider) {
  const std::string stat_before = mailbox_stat();
  ASSERT_TRUE(stat_before.starts_with("+OK ") && !stat_before.starts_with("+OK 0 "))
      << "the form's DELE 1 needs a message to delete: " << stat_before;
  const std::size_t log_start = log().size();

  auto seen = unwanted("web-form");
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& proxy : seen) EXPECT_TRUE(proxy["closed"].get<bool>()) << proxy.dump();
  const std::string dropped = "WebRequest: An HTTP request instead of a mail client's login";
  EXPECT_TRUE(engine_->output.wait_for(dropped));
  const std::string text = log().substr(log_start);
  EXPECT_NE(text.find(dropped), text.rfind(dropped)) << "one error line for each proxy\n" << text;
  // Every line that goes to the provider, the client's or the proxy's own, is logged first;
  // and the request's lines, which carry the browser's cookies, are not shown at all. (Our own
  // STAT connection may still log the ends of its streams, ">>> b''", in this stretch.)
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line == ">>> b''") continue;
    for (const std::string never : {">>>", "!>>", "User:", "HTTP/1.1", "DELE"})
      EXPECT_EQ(line.find(never), std::string::npos) << never << " in\n" << text;
  }

  EXPECT_EQ(mailbox_stat(), stat_before) << "the form's DELE 1 and QUIT reached the mailbox";
}

}  // namespace
