// A provider that fails at each step of the POP3 and SMTP exchanges, and mail clients that send
// too much or too slowly. The faults come from tests/peers/fault_relay.py between the proxy and
// the harness's Dovecot; the proxy runs with short time limits. Whatever fails, a mail client is
// never told that a message was sent that did not reach the provider, nobody waits much longer
// than the limit, and the proxy serves the next client as before.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "engine_run.hpp"
#include "fault_relay.hpp"
#include "line_client.hpp"
#include "peers.hpp"
#include "test_ca.hpp"
#include "vaneproxy/config/options.hpp"
#include "vaneproxy/config/params.hpp"
#include "vaneproxy/config/parent.hpp"
#include "vaneproxy/proto/base64.hpp"
#include "vaneproxy/run/run.hpp"
#include "vaneproxy/session/pop3.hpp"
#include "vaneproxy/session/smtp.hpp"

using namespace vaneproxy;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const std::string ALICE = "alice@example.test", BOB = "bob@example.test";
const std::string GARBAGE = "*** \xff\xfe";  // how the relay's garbage line begins

constexpr auto LOGIN_LIMIT = 2s;
constexpr auto IDLE_LIMIT = 3s;
// How much longer than the limit that applies a client may wait for its outcome.
constexpr auto MARGIN = 3s;
// A provider that closes, or answers garbage, is no reason to wait at all.
constexpr auto PROMPT = 1500ms;

// One reply: SMTP lines up to the final one, or one POP3 line. Empty when the connection ended
// first (also by a reset: the proxy may close before it has read everything that was sent).
std::string read_reply(LineClient& client, bool smtp) {
  std::string reply;
  try {
    for (;;) {
      const std::string line = client.read_line();
      reply += line;
      if (!line.ends_with("\n") || !smtp || (line.size() >= 4 && line[3] == ' ')) return reply;
    }
  } catch (const std::system_error&) {
    return reply;
  }
}

void send(LineClient& client, const std::string& bytes) {
  try {
    client.send(bytes);
  } catch (const std::system_error&) {
    // The proxy has closed: the next read shows it.
  }
}

// How one exchange of a mail client ended.
struct Outcome {
  std::string ended_at;  // the step whose reply was missing or a refusal; empty when all went well
  std::string reply;     // that reply
  Clock::duration took;  // from the step's command to the end of its reply
  std::string retrieved; // POP3: the RETR reply as far as it came
};

// The message with tag `tag`. Its body holds a whole SMTP transaction: sent as commands, after a
// DATA that the provider did not accept, it would deliver a second message with the same tag.
std::string message_text(const std::string& tag) {
  return "Message-ID: <" + tag + "@fault.test>\r\nSubject: [" + tag + "]\r\n\r\nline 1\r\nMAIL FROM:<" + ALICE +
         ">\r\nRCPT TO:<" + BOB + ">\r\nDATA\r\nSubject: smuggled [" + tag + "]\r\n\r\n";
}

// A mail client that sends one message step by step and stops at the first missing reply or
// refusal.
Outcome send_message(int port, const std::string& tag) {
  struct Step {
    std::string name, command;
    char expected;  // the first digit of a reply that lets the client go on
  };
  const Step steps[] = {
      {"greeting", "", '2'},
      {"ehlo", "EHLO client.example.test\r\n", '2'},
      {"auth", "AUTH PLAIN " + base64_encode(std::string("\0", 1) + ALICE + std::string("\0", 1) + "pw") + "\r\n", '2'},
      {"mail", "MAIL FROM:<" + ALICE + ">\r\n", '2'},
      {"rcpt", "RCPT TO:<" + BOB + ">\r\n", '2'},
      {"data", "DATA\r\n", '3'},
      {"dot", message_text(tag) + ".\r\n", '2'},
      {"quit", "QUIT\r\n", '2'},
  };
  LineClient client(port);
  for (const Step& step : steps) {
    const auto start = Clock::now();
    if (!step.command.empty()) send(client, step.command);
    std::string reply = read_reply(client, true);
    if (reply.empty() || reply[0] != step.expected) return {step.name, reply, Clock::now() - start, ""};
  }
  return {"", "", {}, ""};
}

// A mail client that logs in, retrieves the first message and quits.
Outcome retrieve_first(int port) {
  LineClient client(port);
  const std::pair<std::string, std::string> steps[] = {
      {"greeting", ""}, {"user", "USER " + ALICE + "\r\n"}, {"pass", "PASS pw\r\n"}, {"retr", "RETR 1\r\n"}, {"quit", "QUIT\r\n"}};
  Outcome outcome;
  for (const auto& [name, command] : steps) {
    const auto start = Clock::now();
    if (!command.empty()) send(client, command);
    std::string reply = read_reply(client, false);
    if (name == "retr" && reply.starts_with("+OK")) {
      try {
        for (std::string line = "+OK"; !line.empty() && line != ".\r\n";) reply += line = client.read_line();
      } catch (const std::system_error&) {
      }
      outcome.retrieved = reply;
      if (!reply.ends_with("\r\n.\r\n")) return {name, reply.substr(reply.size() - std::min<std::size_t>(reply.size(), 80)), Clock::now() - start, reply};
    }
    if (!reply.starts_with("+OK")) return {name, reply, Clock::now() - start, outcome.retrieved};
  }
  return outcome;
}

std::size_t sink_count(const std::vector<SinkMessage>& sink, const std::string& tag) {
  std::size_t count = 0;
  for (const auto& message : sink) count += message.data.find("[" + tag + "]") != std::string::npos;
  return count;
}

class Faults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peers_ = new Peers();
    relay_ = new FaultRelay(*peers_);
    store_ = new TempDir();
    for (const auto& user : {ALICE, BOB}) peers_->write_token_file(store_->path, user, peers_->token(user));
  }
  static void TearDownTestSuite() {
    delete store_;
    delete relay_;
    delete peers_;
  }

  void SetUp() override {
    configure_for(*peers_, store_->path);
    params.remote_pop_host = params.remote_smtp_host = "localhost";
    params.remote_pop_port = relay_->pop3s_port();
    params.remote_smtp_port = relay_->smtps_port();
    params.time_limits = {LOGIN_LIMIT, IDLE_LIMIT};
    params.parent = &parent_;
    ParentSettings settings;
    settings.send_delay = 0;
    parent_.set_settings(settings);
    engine_.emplace(parent_);
    relay_->fired();  // what earlier tests left
  }
  void TearDown() override {
    engine_.reset();
    params.parent = nullptr;
  }

  // The proxy still serves: a clean message and a clean retrieval go through.
  void expect_still_serving() {
    const std::string tag = "clean-" + std::to_string(next_tag_++);
    const Outcome sent = send_message(engine_->port("smtp"), tag);
    EXPECT_EQ(sent.ended_at, "") << sent.reply;
    EXPECT_EQ(sink_count(peers_->sink_messages(), tag), 1u);
    const Outcome fetched = retrieve_first(engine_->port("pop"));
    EXPECT_EQ(fetched.ended_at, "") << fetched.reply;
  }

  static inline Peers* peers_ = nullptr;
  static inline FaultRelay* relay_ = nullptr;
  static inline TempDir* store_ = nullptr;
  static inline int next_tag_ = 0;
  ProxyParent parent_;
  std::optional<EngineRun> engine_;
};

struct Expected {
  std::string ended_at;  // where the client's exchange ends
  std::string reply;     // how the last reply begins (empty: the connection just ended)
  Clock::duration within;
};

TEST_F(Faults, SmtpStepByFault) {
  const std::string TIMEOUT = "451 Requested action aborted\r\n";
  // What the client sees for every step and fault; a fault after the final dot leaves the
  // message with the provider, all others leave nothing there.
  const std::map<std::pair<std::string, std::string>, Expected> table = {
      {{"greeting", "close"}, {"greeting", "", PROMPT}},
      {{"greeting", "stall"}, {"greeting", TIMEOUT, LOGIN_LIMIT + MARGIN}},
      {{"greeting", "garbage"}, {"greeting", GARBAGE, PROMPT}},
      {{"ehlo", "close"}, {"ehlo", "", PROMPT}},
      {{"ehlo", "stall"}, {"ehlo", TIMEOUT, LOGIN_LIMIT + MARGIN}},
      {{"ehlo", "garbage"}, {"ehlo", GARBAGE, PROMPT}},
      // Given up at the reply's size limit, long before the time limit.
      {{"ehlo", "endless"}, {"ehlo", TIMEOUT, PROMPT}},
      {{"starttls", "close"}, {"ehlo", "", PROMPT}},
      {{"starttls", "stall"}, {"ehlo", TIMEOUT, LOGIN_LIMIT + MARGIN}},
      {{"starttls", "garbage"}, {"ehlo", TIMEOUT, PROMPT}},
      {{"auth", "close"}, {"auth", "", PROMPT}},
      {{"auth", "stall"}, {"auth", TIMEOUT, LOGIN_LIMIT + MARGIN}},
      {{"auth", "garbage"}, {"auth", "535 Authentication failed\r\n", PROMPT}},
      {{"data", "close"}, {"dot", "", PROMPT}},
      {{"data", "stall"}, {"dot", TIMEOUT, IDLE_LIMIT + MARGIN}},
      {{"data", "garbage"}, {"dot", GARBAGE, PROMPT}},
      {{"message", "close"}, {"dot", "", PROMPT}},
      {{"message", "stall"}, {"dot", TIMEOUT, IDLE_LIMIT + MARGIN}},
      {{"message", "garbage"}, {"dot", GARBAGE, PROMPT}},
      {{"after_dot", "close"}, {"dot", "", PROMPT}},
      {{"after_dot", "stall"}, {"dot", TIMEOUT, IDLE_LIMIT + MARGIN}},
      {{"after_dot", "garbage"}, {"dot", GARBAGE, PROMPT}},
  };
  const int implicit_port = params.remote_smtp_port;
  for (const auto& [fault, expected] : table) {
    const auto& [step, kind] = fault;
    SCOPED_TRACE(step + " " + kind);
    const bool starttls = step == "starttls";
    params.remote_smtp_host = starttls ? relay_->starttls_host() : "localhost";
    params.remote_smtp_port = starttls ? STARTTLS_PORT : implicit_port;
    publish_params();
    relay_->arm("smtp", step, kind);
    const std::string tag = step + "-" + kind;
    const Outcome outcome = send_message(engine_->port("smtp"), tag);
    EXPECT_EQ(relay_->fired(), nlohmann::json::array({{"smtp", step, kind}}));
    EXPECT_EQ(outcome.ended_at, expected.ended_at) << outcome.reply;
    EXPECT_TRUE(outcome.reply.starts_with(expected.reply)) << outcome.reply;
    EXPECT_LT(outcome.took, expected.within);
    // Dovecot has the message when the fault came after the final dot. Garbage in the middle of
    // the message is taken for the reply while Dovecot still reads: whether it gets the rest
    // depends on who is quicker, the client's goodbye or Dovecot.
    const std::size_t at_sink = sink_count(peers_->sink_messages(), tag);
    if (step == "after_dot")
      EXPECT_EQ(at_sink, 1u);
    else if (step == "message" && kind == "garbage")
      EXPECT_LE(at_sink, 1u);
    else
      EXPECT_EQ(at_sink, 0u);
    expect_still_serving();
  }
}

TEST_F(Faults, Pop3StepByFault) {
  struct Case {
    std::string step, kind;
    Expected expected;
  } cases[] = {
      {"greeting", "close", {"greeting", "", PROMPT}},
      {"greeting", "stall", {"greeting", "-ERR\r\n", LOGIN_LIMIT + MARGIN}},
      {"greeting", "garbage", {"greeting", GARBAGE, PROMPT}},
      {"auth", "close", {"pass", "", PROMPT}},
      {"auth", "stall", {"pass", "-ERR\r\n", LOGIN_LIMIT + MARGIN}},
      {"auth", "garbage", {"pass", "-ERR Bad login\r\n", PROMPT}},
      {"retr", "close", {"retr", "", PROMPT}},
      {"retr", "stall", {"retr", "-ERR\r\n", IDLE_LIMIT + MARGIN}},
  };
  for (const auto& [step, kind, expected] : cases) {
    SCOPED_TRACE(step + " " + kind);
    relay_->arm("pop", step, kind);
    const Outcome outcome = retrieve_first(engine_->port("pop"));
    EXPECT_EQ(relay_->fired(), nlohmann::json::array({{"pop", step, kind}}));
    EXPECT_EQ(outcome.ended_at, expected.ended_at) << outcome.reply;
    if (step == "retr")  // cut off: no end of the message, whatever came last
      EXPECT_TRUE(outcome.reply.ends_with(expected.reply)) << outcome.reply;
    else
      EXPECT_TRUE(outcome.reply.starts_with(expected.reply)) << outcome.reply;
    EXPECT_LT(outcome.took, expected.within);
    expect_still_serving();
  }
  // Garbage in the middle of a message is the provider's business: it reaches the client as sent.
  relay_->arm("pop", "retr", "garbage");
  const Outcome corrupted = retrieve_first(engine_->port("pop"));
  EXPECT_EQ(corrupted.ended_at, "") << corrupted.reply;
  EXPECT_NE(corrupted.retrieved.find(GARBAGE), std::string::npos) << corrupted.retrieved;
}

TEST_F(Faults, OverlongLinesAndTricklingClientsFailOnlyTheirOwnConnection) {
  struct Case {
    std::string name, listener;
    bool trickle;  // a byte every 300 ms; else a line of 70,000 bytes without its line feed
    std::string reply;
    Clock::duration within;
  } cases[] = {
      {"SMTP, over-long line", "smtp", false, "451 Requested action aborted\r\n", PROMPT},
      {"POP3, over-long line", "pop", false, "-ERR\r\n", PROMPT},
      {"SMTP, trickling client", "smtp", true, "451 Requested action aborted\r\n", LOGIN_LIMIT + MARGIN},
      {"POP3, trickling client", "pop", true, "-ERR\r\n", LOGIN_LIMIT + MARGIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool smtp = c.listener == "smtp";
    LineClient client(engine_->port(c.listener));
    ASSERT_FALSE(read_reply(client, smtp).empty());
    const auto start = Clock::now();
    std::atomic<bool> answered = false;
    std::thread sender([&] {
      if (!c.trickle) return send(client, std::string(70000, 'a'));
      for (char byte : std::string(smtp ? "EHLO client.example.test\r\n" : "USER alice@example.test\r\n")) {
        if (answered) return;
        send(client, std::string(1, byte));
        std::this_thread::sleep_for(300ms);
      }
    });
    // Meanwhile everybody else is served as usual.
    expect_still_serving();
    const std::string reply = read_reply(client, smtp);
    answered = true;
    sender.join();
    EXPECT_EQ(reply, c.reply);
    EXPECT_LT(Clock::now() - start, c.within);
    EXPECT_TRUE(client.closed_by_server());
  }
}

// Many messages, each with a fault at a random step or none. A client may be told that a message
// failed that the provider has nonetheless accepted (a fault after the final dot: SMTP allows
// such duplicates); it must never be told that a message was sent that the provider did not get.
TEST_F(Faults, RandomFaultsNeverTurnIntoALostMessageReportedAsSent) {
  constexpr int MESSAGES = 1000, CLIENTS = 16;
  const char* given = std::getenv("MAILVANE_FAULT_SEED");  // to repeat a run
  const unsigned seed = given ? std::stoul(given) : std::random_device{}();
  std::cout << "fault seed " << seed << " (MAILVANE_FAULT_SEED repeats it)" << std::endl;
  // Sixteen clients at once keep two cores busy: a login step of the relay and Dovecot may take
  // longer than the short limit of the other tests.
  params.time_limits = {6s, 6s};
  publish_params();
  relay_->randomize(seed, 0.3);
  const int port = engine_->port("smtp");
  auto tag_of = [seed](int i) { return "r" + std::to_string(seed) + "-" + std::to_string(i); };
  std::vector<Outcome> outcomes(MESSAGES);
  std::atomic<int> next = 0;
  std::vector<std::thread> clients;
  for (int c = 0; c < CLIENTS; ++c)
    clients.emplace_back([&] {
      for (int i; (i = next++) < MESSAGES;) outcomes[i] = send_message(port, tag_of(i));
    });
  for (auto& client : clients) client.join();
  relay_->randomize(seed, 0);
  const auto fired = relay_->fired();

  const auto sink = peers_->sink_messages();
  int sent = 0, failed = 0, duplicates = 0;
  std::map<std::string, int> reasons;
  for (int i = 0; i < MESSAGES; ++i) {
    const std::size_t count = sink_count(sink, tag_of(i));
    const bool told_sent = outcomes[i].ended_at.empty() || outcomes[i].ended_at == "quit";
    if (told_sent) {
      ++sent;
      EXPECT_EQ(count, 1u) << tag_of(i) << " was reported as sent";
    } else {
      ++failed;
      EXPECT_LE(count, 1u) << tag_of(i) << " failed at " << outcomes[i].ended_at;
      duplicates += static_cast<int>(count);
      ++reasons[outcomes[i].ended_at + ": " + outcomes[i].reply.substr(0, 30)];
    }
  }
  std::cout << MESSAGES << " messages, " << fired.size() << " faults: " << sent << " reported sent, " << failed
            << " reported failed, of which " << duplicates << " reached the provider all the same" << std::endl;
  for (const auto& [reason, n] : reasons) std::cout << "  " << n << " ended at " << reason << std::endl;
  EXPECT_GT(sent, 0);
  EXPECT_GT(failed, 0);
}

}  // namespace

TEST_F(Faults, ALongRetrievalKeepsTheSilentClientsSideAlive) {
  // A client that reads a 20 MB message slowly says nothing for longer than the idle limit: the
  // traffic towards it is what keeps its side of the relay alive.
  LineClient client(engine_->port("pop"));
  for (const std::string& command : {std::string(), "USER " + ALICE + "\r\n", std::string("PASS pw\r\n"), std::string("RETR 3\r\n")}) {
    if (!command.empty()) send(client, command);
    ASSERT_TRUE(read_reply(client, false).starts_with("+OK")) << command;
  }
  const auto start = Clock::now();
  std::size_t bytes = 0, since_pause = 0;
  std::string line;
  try {
    while ((line = client.read_line()) != ".\r\n" && !line.empty()) {
      bytes += line.size();
      if ((since_pause += line.size()) > 400'000) {
        since_pause = 0;
        std::this_thread::sleep_for(150ms);
      }
    }
  } catch (const std::system_error&) {
    line.clear();
  }
  EXPECT_GT(Clock::now() - start, IDLE_LIMIT + 1s);
  EXPECT_EQ(line, ".\r\n") << "cut off after " << bytes << " bytes";
  EXPECT_GT(bytes, 19'000'000u);
}
