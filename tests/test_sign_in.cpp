// Logins that need more than a cached token, through the proxies and against the real peers
// (Dovecot checks each token at the OAuth server): a token the provider no longer takes, one
// sign-in shared by the logins that wait for it, names that get no sign-in at all, and a burst
// of logins with a cached token.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine_run.hpp"
#include "line_client.hpp"
#include "peers.hpp"
#include "test_ca.hpp"
#include "vaneproxy/config/options.hpp"
#include "vaneproxy/config/params.hpp"
#include "vaneproxy/oauth/browser.hpp"
#include "vaneproxy/oauth/token_cache.hpp"
#include "vaneproxy/proto/base64.hpp"
#include "vaneproxy/run/run.hpp"

using namespace vaneproxy;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

enum class Protocol { pop, imap, smtp };

const char* listener(Protocol protocol) {
  switch (protocol) {
    case Protocol::pop: return "pop";
    case Protocol::imap: return "imap";
    case Protocol::smtp: return "smtp";
  }
  return "";
}

// A mail client's login up to its last command, whose answer final_reply() reads: the proxy
// answers the steps before it itself.
void begin_login(Protocol protocol, LineClient& client, const std::string& user) {
  client.read_line();  // the greeting
  switch (protocol) {
    case Protocol::pop:
      client.send("USER " + user + "\r\n");
      client.read_line();
      client.send("PASS s3cret-never-used\r\n");
      break;
    case Protocol::imap:
      client.send("a1 LOGIN \"" + user + "\" s3cret-never-used\r\n");
      break;
    case Protocol::smtp:
      client.send("EHLO client.example\r\n");
      while (!client.read_line().starts_with("250 ")) {
      }
      client.send("AUTH PLAIN " + base64_encode(std::string(1, '\0') + user + '\0' + "s3cret-never-used") + "\r\n");
      break;
  }
}

// The answer to the login's last command: for IMAP its tagged line.
std::string final_reply(Protocol protocol, LineClient& client) {
  std::string line = client.read_line();
  while (protocol == Protocol::imap && line.starts_with("* ")) line = client.read_line();
  return line;
}

bool accepted(Protocol protocol, const std::string& reply) {
  switch (protocol) {
    case Protocol::pop: return reply.starts_with("+OK");
    case Protocol::imap: return reply.starts_with("a1 OK");
    case Protocol::smtp: return reply.starts_with("235");
  }
  return false;
}

// The number of threads of this process, as the system counts them.
int thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return -1;
}

class SignIn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peers_ = new Peers(); }
  static void TearDownTestSuite() { delete peers_; }

  void SetUp() override {
    args = Args{};
    args.pop_port = 0;
    args.imap_port = 0;
    args.smtp_port = 0;
    args.ca_file = peers_->ca_file();
    params = Params(peers_->client_config());
    params.store_dir = store_.path;
    params.redirect_port = free_port();
    publish_params();
    // The user's browser: each address is kept; answer_browser() signs in there.
    oauth::set_browser_opener([this](const std::string& url, std::stop_token) {
      std::lock_guard lock(mutex_);
      urls_.push_back(url);
      return true;
    });
    run_.emplace(parent_, RunOptions{.tokens = &tokens_});
  }

  void TearDown() override {
    run_.reset();
    for (auto& browser : browsers_) browser.join();
    oauth::set_browser_opener({});
  }

  int port(Protocol protocol) { return run_->port(listener(protocol)); }

  std::vector<std::string> urls() {
    std::lock_guard lock(mutex_);
    return urls_;
  }

  // Waits until the browser has been opened `count` times in all.
  bool wait_for_browser(std::size_t count) {
    for (int i = 0; i < 200 && urls().size() < count; ++i) std::this_thread::sleep_for(25ms);
    return urls().size() == count;
  }

  // `user` signs in at the browser's latest address, as a browser of its own would.
  void answer_browser(const std::string& user) {
    const std::string url = urls().back();
    browsers_.emplace_back([this, url, user] { EXPECT_EQ(peers_->authorize(url, {"--user", user}), 0); });
  }

  std::size_t waiting(const std::string& user) { return tokens_.waiting(params, user); }

  static Peers* peers_;
  TempDir store_;
  ProxyParent parent_;
  TokenCache tokens_;  // before the run, which uses it
  std::optional<EngineRun> run_;
  std::mutex mutex_;
  std::vector<std::string> urls_;
  std::vector<std::thread> browsers_;
};

Peers* SignIn::peers_ = nullptr;

// A token that the provider stops taking before the time the file gives it (none here: a token
// without an expiry) is refreshed once and the login goes on; the file keeps the new token.
TEST_F(SignIn, RefusedTokenIsRefreshedOnceAndTheLoginGoesOn) {
  for (Protocol protocol : {Protocol::pop, Protocol::imap, Protocol::smtp}) {
    const std::string user = std::string("refused-") + listener(protocol) + "@example.test";
    SCOPED_TRACE(user);
    const Peers::Grant grant = peers_->grant(user);
    peers_->write_token_file(store_.path, user, grant.access_token, grant.refresh_token);
    peers_->revoke(grant.access_token, true);

    LineClient client(port(protocol));
    begin_login(protocol, client, user);
    const std::string reply = final_reply(protocol, client);
    EXPECT_TRUE(accepted(protocol, reply)) << reply << run_->output.text();
    const auto file = nlohmann::json::parse(read_file(params.get_token_file(user)));
    EXPECT_NE(file["token"], grant.access_token);
    EXPECT_EQ(file["refresh_token"], grant.refresh_token);
  }
  EXPECT_TRUE(urls().empty()) << "a refresh opens no browser";
}

// A refresh token that the provider has taken back leaves the file as it is and tells the user
// in words; the next login signs in at the browser, whose token replaces the file.
TEST_F(SignIn, TakenBackSignInIsToldAndTheNextLoginSignsIn) {
  const std::string user = "taken-back@example.test";
  const Peers::Grant grant = peers_->grant(user);
  peers_->write_token_file(store_.path, user, grant.access_token, grant.refresh_token);
  peers_->revoke(grant.refresh_token);
  const std::string before = read_file(params.get_token_file(user));

  LineClient refused(port(Protocol::pop));
  begin_login(Protocol::pop, refused, user);
  EXPECT_EQ(final_reply(Protocol::pop, refused), "-ERR Bad login\r\n");
  EXPECT_TRUE(run_->output.wait_for("For " + user + ": Google no longer accepts the sign-in")) << run_->output.text();
  EXPECT_EQ(read_file(params.get_token_file(user)), before);
  EXPECT_TRUE(urls().empty());

  LineClient next(port(Protocol::pop));
  begin_login(Protocol::pop, next, user);
  ASSERT_TRUE(wait_for_browser(1)) << run_->output.text();
  answer_browser(user);
  EXPECT_EQ(final_reply(Protocol::pop, next), "+OK Logged in.\r\n");
  EXPECT_NE(read_file(params.get_token_file(user)), before);
}

// Logins that need the same sign-in wait for the one in flight: one browser, one outcome for
// all. A client that leaves meanwhile leaves no waiter behind and does not end the sign-in.
TEST_F(SignIn, LoginsWaitingForOneSignInShareIt) {
  const std::string user = "waiting@example.test";
  LineClient pop(port(Protocol::pop)), imap(port(Protocol::imap));
  begin_login(Protocol::pop, pop, user);
  ASSERT_TRUE(wait_for_browser(1));
  begin_login(Protocol::imap, imap, user);
  {
    LineClient leaving(port(Protocol::smtp));
    begin_login(Protocol::smtp, leaving, user);
    for (int i = 0; i < 200 && waiting(user) < 3; ++i) std::this_thread::sleep_for(25ms);
    EXPECT_EQ(waiting(user), 3u);
  }
  for (int i = 0; i < 200 && waiting(user) > 2; ++i) std::this_thread::sleep_for(25ms);
  EXPECT_EQ(waiting(user), 2u) << "the client that left waits no more";

  answer_browser(user);
  EXPECT_EQ(final_reply(Protocol::pop, pop), "+OK Logged in.\r\n");
  EXPECT_TRUE(accepted(Protocol::imap, final_reply(Protocol::imap, imap)));
  LineClient later(port(Protocol::smtp));
  begin_login(Protocol::smtp, later, user);
  EXPECT_TRUE(accepted(Protocol::smtp, final_reply(Protocol::smtp, later)));
  EXPECT_EQ(urls().size(), 1u) << "one browser for all of them";
}

// Two accounts through one listener pair, with no address configured: the login name picks the
// account, and each gets a sign-in and a token file of its own, one after the other, for they
// share the redirect port.
TEST_F(SignIn, TwoAccountsSideBySide) {
  const std::string first = "first@example.test", second = "second@example.test";
  LineClient pop(port(Protocol::pop)), imap(port(Protocol::imap));
  begin_login(Protocol::pop, pop, first);
  ASSERT_TRUE(wait_for_browser(1));
  begin_login(Protocol::imap, imap, second);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(urls().size(), 1u) << "the second sign-in waits for the first";
  answer_browser(first);
  EXPECT_EQ(final_reply(Protocol::pop, pop), "+OK Logged in.\r\n");
  ASSERT_TRUE(wait_for_browser(2)) << run_->output.text();
  answer_browser(second);
  EXPECT_TRUE(accepted(Protocol::imap, final_reply(Protocol::imap, imap)));
  const std::string first_token = nlohmann::json::parse(read_file(params.get_token_file(first)))["token"];
  const std::string second_token = nlohmann::json::parse(read_file(params.get_token_file(second)))["token"];
  EXPECT_NE(first_token, second_token);
}

// A name that names no mailbox (an account wizard's empty answer, a probe's garbage) is refused
// at once: no sign-in, no token file.
TEST_F(SignIn, NoSignInForANameThatIsNoAddress) {
  struct Case {
    Protocol protocol;
    std::string user;
    std::string reply;
  } cases[] = {
      {Protocol::pop, "", "-ERR"},  // "USER" without a name is no USER command
      {Protocol::pop, "alice", "-ERR Bad login\r\n"},
      {Protocol::imap, "", "a1 NO [AUTHENTICATIONFAILED]"},
      {Protocol::imap, "@example.test", "a1 NO [AUTHENTICATIONFAILED]"},
      {Protocol::smtp, "", "535"},
      {Protocol::smtp, "alice@", "535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(listener(c.protocol)) + " '" + c.user + "'");
    LineClient client(port(c.protocol));
    begin_login(c.protocol, client, c.user);
    EXPECT_TRUE(final_reply(c.protocol, client).starts_with(c.reply));
  }
  EXPECT_TRUE(urls().empty());
  EXPECT_FALSE(fs::exists(params.store_dir / "token-.json"));
}

// Logins with a token in memory take it on the loop: a burst of them starts no thread each.
TEST_F(SignIn, BurstWithACachedTokenStartsNoThreadPerLogin) {
  const std::string user = "burst@example.test";
  peers_->write_token_file(store_.path, user, peers_->token(user));
  {
    LineClient first(port(Protocol::pop));  // reads the token file into memory
    begin_login(Protocol::pop, first, user);
    ASSERT_EQ(final_reply(Protocol::pop, first), "+OK Logged in.\r\n") << run_->output.text();
  }
  std::atomic<bool> sampling = true;
  std::atomic<int> most = 0;
  std::thread sampler([&] {
    while (sampling) {
      most = std::max(most.load(), thread_count());
      std::this_thread::sleep_for(1ms);
    }
  });
  std::this_thread::sleep_for(20ms);
  const int before = thread_count();
  constexpr int LOGINS = 50;
  std::vector<std::unique_ptr<LineClient>> clients;
  for (int i = 0; i < LOGINS; ++i) {
    clients.push_back(std::make_unique<LineClient>(port(Protocol::pop)));
    clients.back()->read_line();
    clients.back()->send("USER " + user + "\r\n");
  }
  for (auto& client : clients) {
    client->read_line();
    client->send("PASS x\r\n");
  }
  int logged_in = 0;
  for (auto& client : clients) logged_in += client->read_line() == "+OK Logged in.\r\n";
  sampling = false;
  sampler.join();
  EXPECT_EQ(logged_in, LOGINS);
  EXPECT_LE(most.load() - before, 1) << "threads started during " << LOGINS << " logins";
}

}  // namespace
