// The SMTP proxy end to end: real mail clients (Python smtplib, curl, raw lines) through the
// engine to the harness's Dovecot submission server, which checks every token by introspection
// and relays to the sink. Plus the pure pieces of the exchange.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "engine_run.hpp"
#include "line_client.hpp"
#include "peers.hpp"
#include "test_paths.hpp"
#include "vaneproxy/config/options.hpp"
#include "vaneproxy/config/params.hpp"
#include "vaneproxy/net/tls_server.hpp"
#include "vaneproxy/config/parent.hpp"
#include "vaneproxy/proto/base64.hpp"
#include "vaneproxy/run/run.hpp"
#include "vaneproxy/proto/smtp_text.hpp"
#include "vaneproxy/session/smtp.hpp"

using namespace vaneproxy;
namespace fs = std::filesystem;

namespace {

// This value is tied to text further down: the byte count 22 in PlainAuthUser is 1 NUL, the 18
// letters of this address, 1 NUL and 2 letters of password, and several log checks spell the
// address out. A different name has to be changed in all those places.
const std::string ALICE = "alice@example.test";
const std::string BOB = "bob@example.test";
// Has a token file, but with a token that the OAuth server never issued.
const std::string NOBODY = "nobody@example.test";
// The clients send this as their password, but the login toward the provider uses the token from
// the user's file. The text is distinctive, so that finding it or its Base64 form in the log can
// only mean that a credential was written there.
const std::string PASSWORD = "client-password-not-used";
// Carries its CR LF, so talk() compares the whole line and not just the beginning. The dialogs
// expect it where a command of the client could not be parsed.
const std::string ABORTED = "451 Requested action aborted\r\n";

// ---------------------------------------------------------------------------------------------
// Pure pieces

TEST(SmtpParsers, AddressAfterColon) {
  // The optional keeps two cases apart: no value means that the line has no colon, an empty string
  // means that the address was there and was empty, as in the null sender "<>".
  struct Case { std::string line; std::optional<std::string> address; };
  const Case cases[] = {
      {"MAIL FROM:<a@b.test>\r\n", "a@b.test"},
      {"MAIL FROM: <A@B.test> SIZE=10\r\n", "A@B.test"},
      {"rcpt to:\t<<x@y>>\r\n", "x@y"},
      {"MAIL FROM:a@b:c\r\n", "a@b:c"},  // only the first colon splits
      {"MAIL FROM:<>\r\n", ""},
      {"MAIL FROM a@b\r\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(address_after_colon(c.line), c.address) << c.line;
  // Nothing at all after the colon is different from "<>": there is no address to return, so the
  // parser throws. In a live exchange this ends as the ABORTED reply, which the dialog "MAIL with
  // nothing after its colon" checks.
  for (const char* blank : {"MAIL FROM:\r\n", "rcpt to: \t\r\n"})
    EXPECT_THROW(address_after_colon(blank), std::invalid_argument) << blank;
}

// The mechanism comes back in lower case while the initial response keeps its case, which Base64
// needs. Words are split at any run of blanks or tabs, words after the response are dropped, and
// AUTH must stand as a word of its own, so AUTHPLAIN is no AUTH command.
TEST(SmtpParsers, AuthCommandIsReadByItsWords) {
  struct Case {
    std::string line;
    std::optional<AuthCommand> auth;
  };
  const Case cases[] = {
      {"AUTH PLAIN AGFsaWNl\r\n", AuthCommand{"plain", "AGFsaWNl"}},
      {"auth  Login\tYWxpY2U=\r\n", AuthCommand{"login", "YWxpY2U="}},
      {" AUTH PLAIN\r\n", AuthCommand{"plain", std::nullopt}},
      {"AUTH XOAUTH2 abc extra\r\n", AuthCommand{"xoauth2", "abc"}},
      {"AUTH\r\n", std::nullopt},
      {"AUTHPLAIN x\r\n", std::nullopt},
      {"MAIL FROM:<auth@plain>\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = auth_command(c.line);
    // Has to be an ASSERT: if only one side held a value, the comparisons below would read an
    // empty optional.
    ASSERT_EQ(got.has_value(), c.auth.has_value()) << c.line;
    if (!got) continue;
    EXPECT_EQ(got->mechanism, c.auth->mechanism) << c.line;
    EXPECT_EQ(got->initial_response, c.auth->initial_response) << c.line;
  }
}

// The guard works by a list of what may pass, so an unknown verb gets not_implemented and does not
// go through by default. Blanks before RCPT are tolerated, but DATA must start the line and may be
// followed by nothing but blanks: " DATA" and "DATA now" are both turned down.
TEST(SmtpParsers, GuardPassesOnlyTheCommandsItChecks) {
  struct Case {
    std::string line;
    GuardStep step;
  };
  const Case cases[] = {
      {"MAIL FROM:<a@b>\r\n", GuardStep::mail},
      {"mail\tfrom:<a@b>\n", GuardStep::mail},
      {"RCPT TO:<a@b> NOTIFY=NEVER\r\n", GuardStep::rcpt},
      {" rcpt to:<a@b>\r\n", GuardStep::rcpt},
      {"DATA\r\n", GuardStep::data},
      {"data \r\n", GuardStep::data},
      {" DATA\r\n", GuardStep::not_implemented},
      {"RSET\r\n", GuardStep::pass_and_end},
      {"NOOP\r\n", GuardStep::pass_and_end},
      {"QUIT\r\n", GuardStep::pass_and_end},
      {"AUTH PLAIN AGFsaWNl\r\n", GuardStep::already_authenticated},
      {"auth\r\n", GuardStep::already_authenticated},
      {"BDAT 0 LAST\r\n", GuardStep::not_implemented},
      {"BURL imap://a;urlauth=x LAST\r\n", GuardStep::not_implemented},
      {"DATA now\r\n", GuardStep::not_implemented},
      {"VRFY bob\r\n", GuardStep::not_implemented},
      {"STARTTLS\r\n", GuardStep::not_implemented},
      {"EHLO again\r\n", GuardStep::not_implemented},
      {"MAILX FROM:<a@b>\r\n", GuardStep::not_implemented},
      {"\r\n", GuardStep::not_implemented},
      // A CR that is not the line end's may end the command at the provider.
      {"RCPT TO:<a@b>\rRCPT TO:<c@d>\r\n", GuardStep::bare_cr},
      {"NOOP\r", GuardStep::bare_cr},
      {"MAIL FROM:<a@b>\r\r\n", GuardStep::bare_cr},
  };
  // The stray CR decides before the verb does: "NOOP" ended by a lone CR gives bare_cr although
  // NOOP itself would pass, and so does a MAIL line that ends in CR CR LF.
  for (const auto& c : cases) EXPECT_EQ(guard_step(c.line), c.step) << c.line;
}

// A PLAIN response has exactly three fields parted by two NULs, and the user is the middle one.
// One NUL gives two fields and three NULs give four; both yield an empty name instead of an
// exception.
TEST(SmtpParsers, PlainAuthUser) {
  struct Case { std::string decoded; std::string user; };
  // The lengths are written out because a plain literal would end at its first NUL. They must
  // match the text: "authz", NUL, "bob", NUL, "pw" is 5 + 1 + 3 + 1 + 2 = 12. A digit right after
  // the NUL escape would be read as part of it, so the fields start with letters.
  const Case cases[] = {
      {std::string("\0alice@example.test\0pw", 22), ALICE},
      {std::string("authz\0bob\0pw", 12), "bob"},
      {std::string("\0only-two", 9), ""},
      {std::string("a\0b\0c\0d", 7), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plain_auth_user(base64_encode(c.decoded)), c.user);
    // Line ends and junk outside the alphabet do not matter.
    EXPECT_EQ(plain_auth_user(" " + base64_encode(c.decoded) + "\r\n"), c.user);
  }
  // Base64 comes in groups of four. Without the line end the first input has 5 characters and the
  // second 6, so one and two are left over with no padding to complete the group. That is an
  // error, unlike the characters outside the alphabet above, which are skipped.
  EXPECT_THROW(plain_auth_user("QUJDR\r\n"), std::invalid_argument);
  EXPECT_THROW(plain_auth_user("QUJDRA\r\n"), std::invalid_argument);
}

// The command word and the address are written anew in one fixed form, and whatever follows the
// address is kept byte for byte, including a single trailing blank. Parameters such as SIZE
// therefore survive the rewrite.
TEST(SmtpParsers, RewriteEnvFrom) {
  struct Case { std::string line; std::string rewritten; };
  const Case cases[] = {
      {"MAIL FROM:<x@y>\r\n", "MAIL FROM:<u@v>\r\n"},
      {"mail from:   <x@y> SIZE=321 BODY=8BITMIME\r\n", "MAIL FROM:<u@v> SIZE=321 BODY=8BITMIME\r\n"},
      {"MAIL FROM:\r\n", "MAIL FROM:<u@v>\r\n"},
      {"MAIL FROM:<x@y> \r\n", "MAIL FROM:<u@v> \r\n"},
      {"MAIL FROM <x@y>\r\n", "MAIL FROM <x@y>\r\n"},  // no colon: unchanged
  };
  for (const auto& c : cases) EXPECT_EQ(rewrite_env_from(c.line, "u@v"), c.rewritten) << c.line;
}

TEST(SmtpParsers, MailCommandSetsTheSenderAndRewritesOnlyWhenAsked) {
  struct Case {
    std::string line;
    // Empty means that the client's own sender address is kept; a value is the address put in its
    // place.
    std::optional<std::string> rewrite_to;
    // Filled by position: the line to send on, the sender that now counts, and whether the proxy
    // wrote the line itself. Without a colon there is no sender, so env_from stays empty and the
    // line passes as it came, even when a rewrite was asked for.
    MailCommand expected;
  };
  const Case cases[] = {
      {"MAIL FROM:<x@y> SIZE=9\r\n", std::nullopt, {"MAIL FROM:<x@y> SIZE=9\r\n", "x@y", false}},
      {"MAIL FROM:<x@y> SIZE=9\r\n", "u@v", {"MAIL FROM:<u@v> SIZE=9\r\n", "u@v", true}},
      // Rewritten even when it says the same: the log shows the proxy's line.
      {"MAIL FROM:<u@v>\r\n", "u@v", {"MAIL FROM:<u@v>\r\n", "u@v", true}},
      {"MAIL FROM <x@y>\r\n", "u@v", {"MAIL FROM <x@y>\r\n", std::nullopt, false}},
      {"MAIL FROM <x@y>\r\n", std::nullopt, {"MAIL FROM <x@y>\r\n", std::nullopt, false}},
      // Nothing after the colon is an error only where the client's address is taken.
      {"MAIL FROM: \r\n", "u@v", {"MAIL FROM:<u@v>\r\n", "u@v", true}},
  };
  for (const auto& c : cases) {
    const MailCommand mail = mail_command(c.line, c.rewrite_to);
    EXPECT_EQ(mail.line, c.expected.line) << c.line;
    EXPECT_EQ(mail.env_from, c.expected.env_from) << c.line;
    EXPECT_EQ(mail.rewritten, c.expected.rewritten) << c.line;
  }
  EXPECT_THROW(mail_command("MAIL FROM: \r\n", std::nullopt), std::invalid_argument);
}

// The name is the text after the code and its separator, up to the next blank or the line end.
// Lines too short to hold one give an empty name, down to "25", which is shorter than a reply
// code.
TEST(SmtpParsers, EhloHostName) {
  EXPECT_EQ(ehlo_host_name("250-localhost\r\n"), "localhost");
  EXPECT_EQ(ehlo_host_name("250 mx.example.test at your service\r\n"), "mx.example.test");
  EXPECT_EQ(ehlo_host_name("250\r\n"), "");
  EXPECT_EQ(ehlo_host_name("25"), "");
}

// The provider's EHLO reply against what the mail client receives.
TEST(SmtpParsers, ClientEhloReplyDescribesTheProxy) {
  using Lines = std::vector<std::string>;
  struct Case { std::string name; Lines provider, client; };
  // In each accepted reply the proxy's AUTH line goes in right after the host line, and lines it
  // cannot serve are taken out. The separators are then set again, since only the last line may
  // have a blank after its code: the single line "250 mx.example.test" becomes
  // "250-mx.example.test" followed by "250 AUTH PLAIN LOGIN". Replies that do not start with 250
  // are left alone.
  const Case cases[] = {
      {"Dovecot with implicit TLS: its mechanisms and BDAT and BURL go",
       {"250-localhost\r\n", "250-8BITMIME\r\n", "250-AUTH XOAUTH2 OAUTHBEARER PLAIN LOGIN\r\n",
        "250-BURL imap\r\n", "250-CHUNKING\r\n", "250-ENHANCEDSTATUSCODES\r\n", "250-SIZE\r\n",
        "250 PIPELINING\r\n"},
       {"250-localhost\r\n", "250-AUTH PLAIN LOGIN\r\n", "250-8BITMIME\r\n",
        "250-ENHANCEDSTATUSCODES\r\n", "250-SIZE\r\n", "250 PIPELINING\r\n"}},
      {"a provider on 587 before STARTTLS: no AUTH at all",
       {"250-localhost\r\n", "250-8BITMIME\r\n", "250-SIZE\r\n", "250-STARTTLS\r\n",
        "250 PIPELINING\r\n"},
       {"250-localhost\r\n", "250-AUTH PLAIN LOGIN\r\n", "250-8BITMIME\r\n", "250-SIZE\r\n",
        "250 PIPELINING\r\n"}},
      {"a provider without LOGIN; parameters and SMTPUTF8 kept",
       {"250-smtp.example.test at your service, [192.0.2.2]\r\n", "250-SIZE 35882577\r\n",
        "250-8BITMIME\r\n", "250-AUTH XOAUTH2 OAUTHBEARER PLAIN\r\n",
        "250-ENHANCEDSTATUSCODES\r\n", "250-PIPELINING\r\n", "250-CHUNKING\r\n",
        "250 SMTPUTF8\r\n"},
       {"250-smtp.example.test at your service, [192.0.2.2]\r\n", "250-AUTH PLAIN LOGIN\r\n",
        "250-SIZE 35882577\r\n", "250-8BITMIME\r\n", "250-ENHANCEDSTATUSCODES\r\n",
        "250-PIPELINING\r\n", "250 SMTPUTF8\r\n"}},
      {"AUTH also in the '=' form, BINARYMIME",
       {"250-mx.example.test Hello [192.0.2.2]\r\n", "250-SIZE 157286400\r\n", "250-DSN\r\n",
        "250-AUTH LOGIN XOAUTH2\r\n", "250-AUTH=LOGIN XOAUTH2\r\n", "250-8BITMIME\r\n",
        "250-BINARYMIME\r\n", "250-CHUNKING\r\n", "250 SMTPUTF8\r\n"},
       {"250-mx.example.test Hello [192.0.2.2]\r\n", "250-AUTH PLAIN LOGIN\r\n",
        "250-SIZE 157286400\r\n", "250-DSN\r\n", "250-8BITMIME\r\n", "250 SMTPUTF8\r\n"}},
      {"single line", {"250 mx.example.test\r\n"}, {"250-mx.example.test\r\n", "250 AUTH PLAIN LOGIN\r\n"}},
      {"the last line goes, in lower case; keywords match whole",
       {"250-host\r\n", "250-AUTHX yes\r\n", "250-Burl\r\n", "250 starttls\r\n"},
       {"250-host\r\n", "250-AUTH PLAIN LOGIN\r\n", "250 AUTHX yes\r\n"}},
      {"line ends kept as they came", {"250-host\n", "250 STARTTLS\n"}, {"250-host\n", "250 AUTH PLAIN LOGIN\r\n"}},
      {"a refusal passes unchanged", {"554 5.7.1 Not here\r\n"}, {"554 5.7.1 Not here\r\n"}},
      {"a refusal of several lines too", {"421-a\r\n", "421 b\r\n"}, {"421-a\r\n", "421 b\r\n"}},
  };
  for (const auto& c : cases) EXPECT_EQ(client_ehlo_reply(c.provider), c.client) << c.name;
}

// ---------------------------------------------------------------------------------------------
// End to end

std::string plain_response(const std::string& user) {
  // The leading NUL is built as a string of length 1, because a literal holding only a NUL would
  // count as empty when added. For BOB the result is 1 + 16 + 1 + 24 = 42 bytes, which makes 56
  // Base64 characters. The authorization field before the first NUL stays empty.
  return base64_encode(std::string(1, '\0') + user + '\0' + PASSWORD);
}

// A message whose To and Cc fields hold `to_cc` addresses; a leading-dot line checks that
// dot-stuffing passes unharmed.
const std::string SHORT_BODY = "Hello.\r\n.leading dot\r\n";

// All addresses go into the To field; a Cc field exists only if extra_headers brings one. Each
// header passed in extra_headers must end in CR LF, since the Subject line follows directly.
std::string message(const std::string& from, int to_cc = 1, const std::string& extra_headers = "",
                    const std::string& body = SHORT_BODY) {
  // BOB is the first of the addresses, so the loop starts at 1: with to_cc = 11 the field holds
  // BOB and user1 to user10. These are header addresses only; the envelope recipients come from
  // the RCPT commands of each test.
  std::string to = BOB;
  for (int i = 1; i < to_cc; ++i) to += ", user" + std::to_string(i) + "@example.test";
  return "From: " + from + "\r\nTo: " + to + "\r\n" + extra_headers +
         "Subject: through the proxy\r\n\r\n" + body;
}

// Several of the blocks in which the proxy holds a body; lines of many lengths (within the 1000
// that SMTP allows), so that some do not fit into what is left of a block.
std::string large_body() {
  std::string body;
  for (int i = 0; i < 3000; ++i)
    body += (i % 1000 == 999 ? "." : "") + std::string(i % 900, 'a' + i % 26) + " line " +
            std::to_string(i) + "\r\n";
  return body;
}

std::string dot_stuffed(const std::string& text) {
  std::string out;
  std::size_t begin = 0;
  while (begin < text.size()) {
    // The end of a line is the position after its LF, so the text passed in must end in one. What
    // message() builds does, as both bodies it is used with end in CR LF.
    std::size_t end = text.find('\n', begin) + 1;
    if (text[begin] == '.') out += '.';
    out += text.substr(begin, end - begin);
    begin = end;
  }
  return out;
}

// One raw exchange: send `send` (if any), then read the reply up to its final line and compare
// that line: exactly when `expect` ends in CR LF, else by its beginning. CLOSED: the proxy ends
// the connection with nothing more sent.
struct Step {
  std::string send;
  std::string expect;
};
// talk() looks for this value before it reads a reply, so it stands in the place of an expected
// line and must not be the text of one.
const std::string CLOSED = "(closed)";

// One connection with all that is expected of it. The settings are put in force before the
// connection opens, and the log checks see only what was written from that moment on, so the
// dialogs in a list do not disturb one another.
struct Dialog {
  std::string name;
  ParentSettings settings;
  std::vector<Step> steps;
  // The number of messages this dialog adds at the sink, not the sink's total, which grows over
  // the whole suite.
  std::size_t delivered;
  // An entry may span several log lines. Joined by line feeds, they must follow each other
  // directly, and that is how a dialog shows that nothing was exchanged between two steps.
  std::vector<std::string> log_has;
  std::vector<std::string> log_lacks;
};

// Takes the place of the countdown dialog: the test decides how each confirmation ends.
class RecordingHandOver : public SendDelayHandOver {
 public:
  // Keeps the confirmation and returns at once without an answer. The message goes on waiting
  // until a test calls finish(), the deadline passes or the run is stopped. The lock is needed
  // because the proxy's threads call this while the test's thread waits.
  void run(std::shared_ptr<Confirmation> confirmation) override {
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(confirmation));
    changed_.notify_all();
  }
  // The n-th confirmation (from 1), once it has come.
  std::shared_ptr<Confirmation> wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    // The predicate is checked before the first wait, so a confirmation that came earlier is
    // returned at once and the same number can be asked for twice. The 30 seconds make a
    // confirmation that does not come a failed test instead of a hang.
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return seen_.size() >= n; });
    // Null after the time limit, so a caller has to check the result before using it.
    return seen_.size() >= n ? seen_[n - 1] : nullptr;
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return seen_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<Confirmation>> seen_;
};

// The base for the other settings in the end-to-end tests: no countdown, everything else at its
// default. The dialogs with 10 and 11 addresses rely on the default maximum of 10, which is not
// set here.
ParentSettings open_guard() {
  ParentSettings settings;
  settings.send_delay = 0;
  return settings;
}

// The servers, the token files and the sink are shared by the whole suite, while the proxy and its
// settings are new for each test. Tests therefore measure deliveries as a difference from a count
// taken before. A test sets params and options first, then calls start_proxy(), and may change the
// parent's settings afterwards between connections.
class SmtpProxy : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peers_ = new Peers(PeersOptions{.starttls = true});
    // An array and not a pointer to a literal, because mkdtemp() writes the name it chose over the
    // X characters.
    char dir[] = "/tmp/vp-smtp-XXXXXX";
    store_ = mkdtemp(dir);
    for (const auto& user : {ALICE, BOB})
      peers_->write_token_file(store_, user, tokens_[user] = peers_->token(user));
    // With a token file in place the login gets as far as the provider, and it is the provider
    // that turns the token down. This gives the dialog "token refused by the provider" its 535.
    peers_->write_token_file(store_, NOBODY, "never-issued-by-the-server");
  }
  static void TearDownTestSuite() {
    delete peers_;
    fs::remove_all(store_);
  }

  void SetUp() override {
    configure_for(*peers_, store_);
    args.no_pop = true;
    args.no_imap = true;
    params.parent = &parent_;
    // Confirmations now end up in hand_over_, where a test can pick them up. They occur only with
    // a send delay above zero, which open_guard() switches off.
    parent_.block_smtp = &hand_over_;
    parent_.set_settings(open_guard());
  }
  void TearDown() override {
    // The engine goes first, since its connections use parent_ and hand_over_. Only then is the
    // pointer in the global params cleared, before the fixture and the object it points to are
    // destroyed.
    engine_.reset();
    params.parent = nullptr;
  }

  // Before start_proxy: the guard of every connection waits `times`.
  void shorten_guard(GuardTimes times) {
    // The times are captured by value, because the handler is called for connections long after
    // this function has returned. Each connection still runs the normal SMTP exchange, only with
    // these limits.
    options_.smtp = [times](Connection local, RunContext& run) { return handle_smtp_with(std::move(local), run, times); };
  }

  // Starts the run and returns the port it listens on. When no port can be had, the failure
  // message joins what the proxy has printed and the exception it ended with, since either alone
  // may not tell the cause.
  int start_proxy() {
    engine_.emplace(parent_, options_);
    try {
      return engine_->port("smtp");
    } catch (const std::runtime_error&) {
      std::string why = engine_->output.text();
      // stop() hands back the exception that ended the run, or null. Its text can be read only by
      // throwing it again, hence the inner try.
      if (auto error = engine_->stop()) {
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          why += e.what();
        }
      }
      throw std::runtime_error("the proxy did not start: " + why);
    }
  }
  // The log of the whole run so far. To look at one exchange a test notes the length first and
  // cuts the text there afterwards.
  std::string log() const { return engine_->output.text(); }
  std::size_t delivered() const { return peers_->sink_messages().size(); }

  std::string write_message(const std::string& name, const std::string& text) const {
    fs::path file = store_ / name;
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // before a client is told to read it. Binary mode keeps the CR LF line ends as they are.
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }

  // Python smtplib through the proxy; its JSON transcript.
  nlohmann::json smtplib_send(int port, const std::string& auth, const std::string& user,
                              const std::string& from, const std::string& rcpts,
                              const std::string& message_file) const {
    // The arguments are joined by blanks with no quoting, so none of them may contain a blank.
    // Several recipients are given as one word, separated by commas.
    auto result = run_command("/usr/bin/python3 " + source_path("tests/clients/smtp_send.py") + " " +
                              std::to_string(port) + " " + auth + " " + user + " " + from + " " +
                              rcpts + " " + message_file);
    EXPECT_EQ(result.status, 0);
    // With exceptions turned off, output that is not JSON gives a discarded value here instead of
    // a throw.
    return nlohmann::json::parse(result.output, nullptr, false);
  }

  // Each dialog on a connection of its own, against a proxy started for them.
  void run_dialogs(const std::vector<Dialog>& dialogs);

  static inline Peers* peers_ = nullptr;
  static inline fs::path store_;
  // The real access tokens of ALICE and BOB, kept so that the log can be searched for them. NOBODY
  // has no entry, so at() would throw for that user.
  static inline std::map<std::string, std::string> tokens_;
  ProxyParent parent_;
  RecordingHandOver hand_over_;
  RunOptions options_;
  // Declared last and so destroyed first, before the parent, the hand-over and the options it was
  // started with.
  std::optional<EngineRun> engine_;
};

// The reply code of step `step` in an smtplib transcript, 0 when the step did not happen.
int reply_code(const nlohmann::json& transcript, const std::string& step) {
  // Each entry is a pair of step name and code, and the first one with the name counts. A
  // transcript without "replies" is treated as an empty list and gives 0 as well.
  for (const auto& reply : transcript.value("replies", nlohmann::json::array()))
    if (reply[0] == step) return reply[1].get<int>();
  return 0;
}

// Each client sends a message through the same running proxy, and each case is checked in three
// places: the replies the client saw, the message at the sink, and the log. The log must show the
// message in full but neither the client's credential nor the token.
TEST_F(SmtpProxy, RealClientsLogInEveryWayAndTheMessageArrivesAsSent) {
  struct Case {
    std::string name;
    // smtplib login kind, "curl" (MAIL first, no AUTH), "curl-login", or "curl-tls" (STARTTLS
    // toward the proxy, verifying its certificate, then a login)
    std::string client;
    std::string from;
    std::vector<std::string> challenges;  // as the client decoded them
    std::string secret;                   // what the client sent as credential, never logged
    std::string body = SHORT_BODY;
  };
  const Case cases[] = {
      {"AUTH PLAIN with initial response", "plain", ALICE, {}, plain_response(ALICE)},
      {"AUTH PLAIN without initial response", "plain-no-ir", BOB, {""}, plain_response(BOB)},
      {"AUTH LOGIN", "login", ALICE, {"Username:", "Password:"}, base64_encode(PASSWORD)},
      {"MAIL first, smtplib", "none", BOB, {}, ""},
      {"MAIL first, curl", "curl", ALICE, {}, ""},
      {"AUTH with a password, curl", "curl-login", BOB, {}, "curl-password"},
      {"STARTTLS to the proxy, then AUTH, curl", "curl-tls", ALICE, {}, "curl-password"},
      {"A large message", "plain", ALICE, {}, plain_response(ALICE), large_body()},
  };
  const int port = start_proxy();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = delivered();
    const std::size_t log_start = log().size();
    const std::string text = message(c.from, 1, "", c.body);
    const std::string file = write_message("login.eml", text);
    if (c.client.starts_with("curl")) {
      // The plain "curl" case gets no -u, so curl starts with MAIL and the proxy has to take the
      // user from the sender address.
      std::string login = c.client == "curl" ? "" : " -u " + c.from + ":" + c.secret;
      // With --ssl-reqd curl gives up when it cannot upgrade, so a delivered message proves that
      // TLS was used. The certificate it checks against is the proxy's own, read from the store.
      if (c.client == "curl-tls")
        login += " --ssl-reqd --cacert " + (fs::path(store_) / LOCAL_TLS_CERT_FILE).string();
      auto result = run_command("curl -sS --max-time 60 smtp://127.0.0.1:" + std::to_string(port) +
                                " --mail-from " + c.from + " --mail-rcpt " + BOB + login + " -T " + file);
      EXPECT_EQ(result.status, 0);
    } else {
      auto transcript = smtplib_send(port, c.client, c.from, c.from, BOB, file);
      EXPECT_FALSE(transcript.contains("error")) << transcript.dump();
      EXPECT_EQ(transcript.value("challenges", nlohmann::json::array()), nlohmann::json(c.challenges));
      // The "none" client does not log in, so its transcript has no such step and reply_code()
      // gives 0.
      EXPECT_EQ(reply_code(transcript, "auth"), c.client == "none" ? 0 : 235);
      EXPECT_EQ(reply_code(transcript, "mail"), 250);
      EXPECT_EQ(reply_code(transcript, "data"), 250);
      EXPECT_EQ(reply_code(transcript, "quit"), 221);
    }
    auto sink = peers_->sink_messages();
    // An ASSERT, because the checks after it read the last message, which must be the one of this
    // case.
    ASSERT_EQ(sink.size(), before + 1);
    EXPECT_EQ(sink.back().mail_from, c.from);
    EXPECT_EQ(sink.back().rcpt_tos, std::vector<std::string>{BOB});
    EXPECT_EQ(after_received(sink.back().data), text);

    const std::string trace = log().substr(log_start);
    // Every line of the message is logged as it goes to the provider, in order.
    std::string sent_lines;
    // Rebuilds the log text line by line: each piece up to CR LF becomes one "!>>" entry, and the
    // next starts two bytes further. This works because every line of the message ends in CR LF.
    // The entries are searched as one block, so a missing, swapped or interleaved line fails the
    // check.
    const std::string sent = dot_stuffed(text) + ".\r\n";
    for (std::size_t begin = 0, end; begin < sent.size(); begin = end + 2) {
      end = sent.find("\r\n", begin);
      sent_lines += "!>> b'" + sent.substr(begin, end - begin) + "\\r\\n'\n";
    }
    EXPECT_NE(trace.find(sent_lines), std::string::npos) << trace.substr(0, 4000);
    EXPECT_NE(trace.find("User: b'" + c.from + "'"), std::string::npos) << trace;
    EXPECT_NE(trace.find("!>> b'AUTH XOAUTH2 ***\\r\\n'"), std::string::npos) << trace;
    // An empty string is found at position 0 of any text, so the cases without a credential have
    // to be left out of this search.
    if (!c.secret.empty()) {
      EXPECT_EQ(trace.find(c.secret), std::string::npos) << trace;
    }
    EXPECT_EQ(trace.find(tokens_.at(c.from)), std::string::npos);
  }
}

// The steps on a client that has read the greeting.
void talk(LineClient& client, const std::vector<Step>& steps) {
  // Each step is checked without ending the test, so a wrong reply does not keep later steps from
  // running. An empty send writes nothing: the pair of "" and CLOSED only waits for the proxy to
  // hang up.
  for (const auto& step : steps) {
    if (!step.send.empty()) client.send(step.send);
    if (step.expect == CLOSED) {
      EXPECT_TRUE(client.closed_by_server()) << "after " << step.send;
      continue;
    }
    std::string line;
    // A dash after the three digits announces another line: "250-SIZE" is read past and "250
    // PIPELINING" ends the loop. The length is checked first because a short line has no fourth
    // character.
    do line = client.read_line();
    while (line.size() >= 4 && line[3] == '-');
    if (step.expect.ends_with("\r\n"))
      EXPECT_EQ(line, step.expect) << "after " << step.send;
    else
      EXPECT_TRUE(line.starts_with(step.expect)) << "after " << step.send << " got " << line;
  }
}

// Opens a new connection and takes the greeting before the steps begin. The client is closed on
// return, whether or not the steps ended with CLOSED.
void run_dialog(int port, const std::vector<Step>& steps) {
  LineClient client(port);
  EXPECT_TRUE(client.read_line().starts_with("220 "));
  talk(client, steps);
}

void SmtpProxy::run_dialogs(const std::vector<Dialog>& dialogs) {
  const int port = start_proxy();
  for (const auto& dialog : dialogs) {
    SCOPED_TRACE(dialog.name);
    // Set before the connection is opened, so that the exchange runs with them; the proxy itself
    // is not restarted between dialogs.
    parent_.set_settings(dialog.settings);
    const std::size_t before = delivered();
    const std::size_t log_start = log().size();
    // A connection that ends too early fails its own dialog, not the ones after it.
    try {
      run_dialog(port, dialog.steps);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    EXPECT_EQ(delivered() - before, dialog.delivered);
    const std::string trace = log().substr(log_start);
    for (const auto& needle : dialog.log_has) EXPECT_NE(trace.find(needle), std::string::npos) << needle << "\n" << trace;
    for (const auto& needle : dialog.log_lacks) EXPECT_EQ(trace.find(needle), std::string::npos) << needle << "\n" << trace;
  }
}

// The two steps that bring a connection into the guard's command loop. What a dialog adds behind
// them is checked by the guard and no longer belongs to the login.
std::vector<Step> login_as(const std::string& user) {
  return {{"EHLO client.test\r\n", "250 "}, {"AUTH PLAIN " + plain_response(user) + "\r\n", "235 "}};
}

std::vector<Step> send_message(const std::string& text) {
  // The proxy gives this 354 itself and keeps the message back until it has checked it: the
  // dialogs refused after DATA show a 354 at the client and no DATA toward the provider. The last
  // step expects the connection to end, so nothing can be added after this list.
  return {{"DATA\r\n", "354 Start mail input; end with <CRLF>.<CRLF>\r\n"},
          {dot_stuffed(text) + ".\r\n", "250 "},
          {"QUIT\r\n", "221 "},
          {"", CLOSED}};
}

// Lets a dialog be put together from parts. An operand cannot be a bare braced list, which is why
// the lists in the dialogs name their type.
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A port probe, or an account wizard that greets, reads what is offered and leaves: no error
// line, no failure reply, no login at the provider.
TEST_F(SmtpProxy, ProbesEndQuietly) {
  // An empty list means that the client leaves without reading anything, and a list with one empty
  // string that it reads the greeting and sends nothing.
  const std::vector<std::pair<const char*, std::vector<std::string>>> probes = {
      {"connect and close", {}},
      {"read the greeting and close", {""}},
      {"EHLO then close", {"EHLO wizard.test\r\n"}},
      {"EHLO, STARTTLS, then close before the handshake", {"EHLO wizard.test\r\n", "STARTTLS\r\n"}},
  };
  const int port = start_proxy();
  for (const auto& [name, lines] : probes) {
    LineClient client(port);
    // Leaving the loop body destroys the client and with it the connection, which is the whole
    // probe.
    if (lines.empty()) continue;
    EXPECT_TRUE(client.read_line().starts_with("220 ")) << name;
    for (const std::string& line : lines) {
      if (line.empty()) continue;
      client.send(line);
      std::string reply;
      // Reads the complete reply, so that the client leaves after the proxy has answered. For
      // STARTTLS this puts the close between the go-ahead and the handshake.
      do reply = client.read_line();
      while (reply.size() >= 4 && reply[3] == '-');
    }
  }
  // Time for the exchanges to see the clients gone (an error would be written within
  // milliseconds); the stop then ends anything left.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(engine_->stop(), nullptr);
  const std::string text = log();
  // "b'451": a reply, not a port number that happens to hold the digits.
  for (const char* needle : {"rror", "b'451", "!>> b'AUTH", "No user name"})
    EXPECT_EQ(text.find(needle), std::string::npos) << needle << "\n" << text;
  // Shows that the probes did reach the proxy and the log; without it the searches above would
  // also succeed on an empty text.
  EXPECT_NE(text.find(">>> b'EHLO wizard.test\\r\\n'"), std::string::npos) << text;
}

TEST_F(SmtpProxy, ExchangesAndGuardAnswerAsSpecifiedToRawLines) {
  ParentSettings blocking = open_guard();
  blocking.block_list_parsed = parse_block_list("@blocked.test");
  ParentSettings rewriting = open_guard();
  rewriting.change_env_from = true;
  ParentSettings stripping = open_guard();
  stripping.remove_header = true;
  // The first header is folded onto a second line that starts with a blank. Removing the header
  // has to take that line along, or it would be read as a continuation of whatever stands before
  // it.
  const std::string agent_headers = "User-Agent: Mailer/1.0\r\n (folded on)\r\nX-Mailer: Other\r\n";

  // The order matters at the end: the checks after the run take the last two messages at the sink
  // to be those of the last two dialogs. A new dialog that delivers a message belongs before them.
  const std::vector<Dialog> dialogs = {
      {"AUTH PLAIN prompt is 334 with its space",
       open_guard(),
       {{"EHLO client.test\r\n", "250 "},
        {"AUTH PLAIN\r\n", "334 \r\n"},
        {plain_response(ALICE) + "\r\n", "235 "},
        {"QUIT\r\n", "221 "},
        {"", CLOSED}},
       0,
       {"User: b'alice@example.test'", ">>> b'***\\r\\n'"},
       {}},
      // What the login does not take is answered and the dialogue goes on: a client that tries
      // STARTTLS or another mechanism first logs in with what is offered.
      {"other mechanisms and commands before the login are answered",
       open_guard(),
       {{"EHLO client.test\r\n", "250 "},
        {"EHLO client.test\r\n", "250 "},
        {"AUTH CRAM-MD5\r\n", "504 5.5.4 Unrecognized authentication type\r\n"},
        {"NOOP\r\n", "250 2.0.0 OK\r\n"},
        {"RCPT TO:<" + BOB + ">\r\n", "530 5.7.0 Authentication required\r\n"},
        {"AUTH PLAIN " + plain_response(ALICE) + "\r\n", "235 "},
        {"QUIT\r\n", "221 "},
        {"", CLOSED}},
       0,
       {"User: b'alice@example.test'"},
       {"runtime_error", "b'451"}},
      {"AUTH PLAIN as the first command and again in the guard's loop",
       open_guard(),
       std::vector<Step>{{"AUTH PLAIN " + plain_response(BOB) + "\r\n", "250 "},
                         {"AUTH PLAIN " + plain_response(ALICE) + "\r\n", "235 "},
                         {"AUTH PLAIN " + plain_response(BOB) + "\r\n", "503 5.5.1 Already authenticated\r\n"},
                         {"QUIT\r\n", "221 "},
                         {"", CLOSED}},
       0,
       {">>> b'AUTH PLAIN ***\\r\\n'"},
       {plain_response(BOB), plain_response(ALICE)}},
      {"AUTH LOGIN prompts",
       open_guard(),
       std::vector<Step>{{"EHLO client.test\r\n", "250 "},
        {"AUTH LOGIN\r\n", "334 VXNlcm5hbWU6\r\n"},
        {base64_encode(BOB) + "\r\n", "334 UGFzc3dvcmQ6\r\n"},
        {base64_encode(PASSWORD) + "\r\n", "235 "},
        {"MAIL FROM:<" + BOB + ">\r\n", "250 "},
        {"RCPT TO:<" + ALICE + ">\r\n", "250 "}} +
           send_message(message(BOB)),
       1,
       {"User: b'bob@example.test'"},
       {base64_encode(PASSWORD)}},
      {"HELO first gets one line and the message goes through",
       open_guard(),
       std::vector<Step>{{"HELO client.test\r\n", "250 localhost\r\n"},
        {"AUTH PLAIN " + plain_response(ALICE) + "\r\n", "235 "},
        {"MAIL FROM:<" + ALICE + ">\r\n", "250 "},
        {"RCPT TO:<" + BOB + ">\r\n", "250 "}} +
           send_message(message(ALICE)),
       1,
       {"!>> b'EHLO [127.0.0.1]\\r\\n'", "<<! b'250 localhost\\r\\n'"},
       {}},
      {"wrong Base64 padding in AUTH PLAIN",
       open_guard(),
       {{"EHLO client.test\r\n", "250 "}, {"AUTH PLAIN QUJDR\r\n", ABORTED}, {"", CLOSED}},
       0,
       {"invalid_argument: ", "<<! b'451 Requested action aborted\\r\\n'"},
       {}},
      {"MAIL with nothing after its colon",
       open_guard(),
       {{"EHLO client.test\r\n", "250 "}, {"MAIL FROM: \r\n", ABORTED}, {"", CLOSED}},
       0,
       {"invalid_argument: "},
       {"!>> b'AUTH XOAUTH2"}},
      {"token refused by the provider",
       open_guard(),
       {{"EHLO client.test\r\n", "250 "},
        {"AUTH PLAIN " + plain_response(NOBODY) + "\r\n", "535 Authentication failed\r\n"},
        {"", CLOSED}},
       0,
       {"<<< b'334 ", "!>> b'\\r\\n'\n<<< b'535 ", "<<! b'535 Authentication failed\\r\\n'\n!>> b'QUIT\\r\\n'\n<<< b'221 "},
       {}},
      {"RSET in the command loop ends the connection after the provider's reply",
       open_guard(),
       login_as(ALICE) + std::vector<Step>{{"RSET\r\n", "250 "}, {"", CLOSED}},
       0,
       {">>> b'RSET\\r\\n'\n<<< b'250 "},
       {"QUIT"}},
      {"recipient refused by the provider",
       open_guard(),
       login_as(ALICE) + std::vector<Step>{{"MAIL FROM:<" + ALICE + ">\r\n", "250 "},
                                           {"RCPT TO:<reject@example.test>\r\n", "550 "},
                                           {"", CLOSED}},
       0,
       {"!>> b'QUIT\\r\\n'\n<<< b'221 "},
       {}},
      {"blocked recipient never reaches the provider",
       blocking,
       login_as(ALICE) + std::vector<Step>{{"MAIL FROM:<" + ALICE + ">\r\n", "250 "},
                                           {"RCPT TO:<" + BOB + ">\r\n", "250 "},
                                           {"RCPT TO:<Carol@BLOCKED.test>\r\n", "452 Matched block list\r\n"},
                                           {"", CLOSED}},
       0,
       // Had the RCPT gone out, its reply would stand where QUIT's 221 is.
       {">>> b'RCPT TO:<Carol@BLOCKED.test>\\r\\n'\n<<! b'452 Matched block list\\r\\n'\n"
        "!>> b'QUIT\\r\\n'\n<<< b'221 "},
       {}},
      {"11 To and Cc addresses against a maximum of 10",
       open_guard(),
       login_as(ALICE) + std::vector<Step>{{"MAIL FROM:<" + ALICE + ">\r\n", "250 "},
                                           {"RCPT TO:<" + BOB + ">\r\n", "250 "},
                                           {"DATA\r\n", "354 "},
                                           {message(ALICE, 11) + ".\r\n", "452 Too many addresses in To and Cc fields\r\n"},
                                           {"", CLOSED}},
       0,
       {"!>> b'QUIT\\r\\n'"},
       {"!>> b'DATA"}},
      {"10 To and Cc addresses pass",
       open_guard(),
       login_as(ALICE) + std::vector<Step>{{"MAIL FROM:<" + ALICE + ">\r\n", "250 "},
                                           {"RCPT TO:<" + BOB + ">\r\n", "250 "}} +
           send_message(message(ALICE, 10)),
       1,
       {},
       {}},
      {"envelope sender rewritten to the login user, SIZE kept",
       rewriting,
       login_as(ALICE) + std::vector<Step>{{"mail from: <someone@else.test> SIZE=321\r\n", "250 "},
                                           {"RCPT TO:<" + BOB + ">\r\n", "250 "}} +
           send_message(message("someone@else.test")),
       1,
       {"!>> b'MAIL FROM:<alice@example.test> SIZE=321\\r\\n'"},
       {}},
      {"agent headers removed before sending",
       stripping,
       login_as(ALICE) + std::vector<Step>{{"MAIL FROM:<" + ALICE + ">\r\n", "250 "},
                                           {"RCPT TO:<" + BOB + ">\r\n", "250 "}} +
           send_message(message(ALICE, 1, agent_headers)),
       1,
       {">>> b'User-Agent: Mailer/1.0\\r\\n'", ">>> b'X-Mailer: Other\\r\\n'"},
       {"!>> b'User-Agent", "!>> b' (folded on)", "!>> b'X-Mailer"}},
  };

  run_dialogs(dialogs);

  // What the sink got of the last two: the rewritten sender, the message without agent headers.
  auto sink = peers_->sink_messages();
  ASSERT_GE(sink.size(), 2u);
  // Only the envelope sender is replaced. The next check expects the From field inside the message
  // to still name the address the client wrote.
  EXPECT_EQ(sink[sink.size() - 2].mail_from, ALICE);
  EXPECT_EQ(after_received(sink[sink.size() - 2].data), message("someone@else.test"));
  EXPECT_EQ(after_received(sink.back().data), message(ALICE));
}

// The guard tried as an attacker would: whatever the bytes, the provider gets only what the
// guard checked, and the door gives no secret away.
TEST_F(SmtpProxy, AttacksOnTheGuardGetNothingPastIt) {
  const std::string blocked = "victim-blocked@example.test";
  ParentSettings blocking = open_guard();
  // The list holds three entries, parted by a blank and a line feed. The literal is broken after
  // the two bytes of the umlaut because the c that follows is a hex digit and would be taken into
  // the escape. The entry must also match the domain's xn-- form and its upper-case form.
  blocking.block_list_parsed = parse_block_list(blocked + " @b\xC3\xBC" "cher.example\n@blocked.test");
  ParentSettings counting = open_guard();
  // Each counted message has five addresses or a field that cannot be read. A wrong split at a
  // comma would change the count and with it the reply.
  counting.to_cc_max = 4;

  // A complete second transaction to a blocked address, placed inside the data of the first. If a
  // server took an earlier line end as the end of the data, it would carry these lines out as
  // commands.
  const std::string hidden = "MAIL FROM:<" + ALICE + ">\r\nRCPT TO:<" + blocked + ">\r\nDATA\r\n"
                             "Subject: hidden\r\n\r\nnever checked\r\n.\r\n";
  const std::string head = "From: " + ALICE + "\r\nTo: " + BOB + "\r\nSubject: cover\r\n\r\n";
  const std::vector<Step> open_transaction = {{"MAIL FROM:<" + ALICE + ">\r\n", "250 "},
                                              {"RCPT TO:<" + BOB + ">\r\n", "250 "},
                                              {"DATA\r\n", "354 "}};
  const std::string bare_refusal = "554 5.6.0 Message refused: a line ends in a bare CR or LF instead of CR LF\r\n";
  // Expects a single refusal for the whole of the data, then the end of the connection. No DATA
  // may show toward the provider, so no part of the message went out, neither the cover nor what
  // is hidden in it.
  auto refused_message = [&](const std::string& name, const std::string& data) {
    return Dialog{name,
                  open_guard(),
                  login_as(ALICE) + open_transaction + std::vector<Step>{{data, bare_refusal}, {"", CLOSED}},
                  0,
                  {"!>> b'QUIT\\r\\n'"},
                  {"!>> b'DATA"}};
  };
  // The fields in question go between From and Subject, and each needs its own CR LF. The text has
  // no line that starts with a dot, so it can be sent without dot-stuffing.
  auto counted_message = [&](const std::string& name, const std::string& to, const std::string& reply) {
    const std::string text = "From: " + ALICE + "\r\n" + to + "Subject: count\r\n\r\nHi\r\n";
    return Dialog{name, counting,
                  login_as(ALICE) + open_transaction + std::vector<Step>{{text + ".\r\n", reply}, {"", CLOSED}}, 0,
                  {}, {"!>> b'DATA"}};
  };
  // The path goes into the command exactly as written, so it can bring its own brackets, quoting,
  // source route or parameters. All forms used below name a blocked mailbox or domain, and the log
  // must show the refusal followed directly by QUIT and its 221.
  auto blocked_recipient = [&](const std::string& path) {
    return Dialog{"block list matches " + path,
                  blocking,
                  login_as(ALICE) + std::vector<Step>{{"MAIL FROM:<" + ALICE + ">\r\n", "250 "},
                                                      {"RCPT TO:" + path + "\r\n", "452 Matched block list\r\n"},
                                                      {"", CLOSED}},
                  0,
                  {"<<! b'452 Matched block list\\r\\n'\n!>> b'QUIT\\r\\n'\n<<< b'221 "},
                  {}};
  };

  // In the first counted message the addresses are john, "x y", a, b and c: five. The comma in
  // "Doe, John", the quote in the comment and the group's name and semicolon must not be counted.
  // The list is not const because the masking dialogs are added below.
  std::vector<Dialog> dialogs = {
      // A second message smuggled behind a line end that the provider also takes.
      refused_message("CR LF . LF ends the data at the provider", head + "Hello\r\n.\n" + hidden),
      refused_message("LF . LF likewise", head + "Hello\n.\n" + hidden),
      refused_message("a bare LF before the dot", head + "Hello\n.\r\n" + hidden),
      refused_message("a bare CR in the header", "X-A: b\rTo: " + blocked + "\r\n" + head + "Hi\r\n.\r\n"),
      {"BDAT and BURL never reach the provider",
       open_guard(),
       login_as(ALICE) + std::vector<Step>{{"MAIL FROM:<" + ALICE + ">\r\n", "250 "},
                                           {"RCPT TO:<" + BOB + ">\r\n", "250 "},
                                           {"BDAT 0 LAST\r\n", "502 5.5.1 Command not implemented\r\n"},
                                           {"BURL imap://alice@localhost/INBOX;uid=1;urlauth=x LAST\r\n",
                                            "502 5.5.1 Command not implemented\r\n"},
                                           {"QUIT\r\n", "221 "},
                                           {"", CLOSED}},
       0,
       {},
       {}},
      {"a second AUTH and unknown commands are answered by the proxy; the message still goes",
       open_guard(),
       login_as(ALICE) + std::vector<Step>{{"AUTH LOGIN\r\n", "503 5.5.1 Already authenticated\r\n"},
                                           {"VRFY " + BOB + "\r\n", "502 5.5.1 Command not implemented\r\n"},
                                           {"MAIL FROM:<" + ALICE + ">\r\n", "250 "},
                                           {"RCPT TO:<" + BOB + ">\r\n", "250 "}} +
           send_message(message(ALICE)),
       1,
       {},
       {}},
      {"a bare CR inside a command",
       blocking,
       login_as(ALICE) + std::vector<Step>{{"MAIL FROM:<" + ALICE + ">\r\n", "250 "},
                                           {"RCPT TO:<" + BOB + ">\rRCPT TO:<" + blocked + ">\r\n",
                                            "500 5.5.2 Line with a bare CR refused\r\n"},
                                           {"QUIT\r\n", "221 "},
                                           {"", CLOSED}},
       0,
       {},
       {}},
      blocked_recipient("<\"victim-blocked\"@example.test>"),
      blocked_recipient("<\"victim\\-blocked\"@example.test>"),
      blocked_recipient("<@relay.example:victim-blocked@example.test>"),
      blocked_recipient("<Victim-Blocked@EXAMPLE.test> NOTIFY=NEVER"),
      blocked_recipient("<anyone@xn--bcher-kva.example>"),
      blocked_recipient("<anyone@B\xC3\x9C" "CHER.example>"),
      blocked_recipient("<\"a\"@blocked.test>"),
      counted_message("quoted local parts, a comment with a quote, a group: 5 of 4",
                      "To: \"Doe, John\" <john@example.test>, \"x y\"@example.test (a \" quote)\r\n"
                      "Cc: team: a@example.test, b@example.test;, c@example.test\r\n",
                      "452 Too many addresses in To and Cc fields\r\n"),
      counted_message("a blank before the colon, folded: 5 of 4",
                      "To : a@example.test, b@example.test,\r\n c@example.test, d@x.test, e@x.test\r\n",
                      "452 Too many addresses in To and Cc fields\r\n"),
      counted_message("an address list that cannot be read", "Cc: bob@example.test\r\nTo: <a@example.test, b@example.test\r\n",
                      "554 5.6.0 Cannot read the addresses of the To field\r\n"),
      // The door: credentials never reach the log, a file name or the provider.
      {"AUTH LOGIN with the user name as initial response asks only for the password",
       open_guard(),
       std::vector<Step>{{"EHLO client.test\r\n", "250 "},
                         {"AUTH LOGIN " + base64_encode(BOB) + "\r\n", "334 UGFzc3dvcmQ6\r\n"},
                         {base64_encode("login-ir-password") + "\r\n", "235 "},
                         {"MAIL FROM:<" + BOB + ">\r\n", "250 "},
                         {"RCPT TO:<" + ALICE + ">\r\n", "250 "}} +
           send_message(message(BOB)),
       1,
       {"User: b'bob@example.test'", ">>> b'***\\r\\n'"},
       {"login-ir-password", base64_encode("login-ir-password"), "VXNlcm5hbWU6"}},
  };
  // The four spellings differ in blanks, tabs and case, and the proxy accepts each of them as a
  // login. The masking in the log has to recognise the same spellings, or the response would be
  // written out in clear.
  for (const std::string spacing : {"AUTH  PLAIN ", "AUTH\tPLAIN ", " AUTH PLAIN ", "auth plain\t"})
    dialogs.push_back({"masked: " + spacing,
                       open_guard(),
                       {{"EHLO client.test\r\n", "250 "},
                        {spacing + plain_response(ALICE) + "\r\n", "235 "},
                        {"QUIT\r\n", "221 "},
                        {"", CLOSED}},
                       0,
                       {"User: b'alice@example.test'"},
                       {plain_response(ALICE)}});
  run_dialogs(dialogs);
}

// The EHLO reply of the harness's Dovecot as the mail client receives it, on either path.
// The proxy's own STARTTLS toward the client is on offer: the fixture's store holds its
// certificate.
const std::vector<std::string> CLIENT_EHLO_REPLY = {
    "250-localhost\r\n", "250-AUTH PLAIN LOGIN\r\n", "250-STARTTLS\r\n", "250-8BITMIME\r\n",
    "250-ENHANCEDSTATUSCODES\r\n", "250-SIZE\r\n", "250 PIPELINING\r\n"};

// Returns all lines of one reply with their line ends, up to the one that has no dash after its
// code. Unlike talk(), which keeps the last line only, it lets a test compare the whole reply.
std::vector<std::string> read_reply(LineClient& client) {
  std::vector<std::string> reply;
  do reply.push_back(client.read_line());
  while (reply.back().size() >= 4 && reply.back()[3] == '-');
  return reply;
}

TEST_F(SmtpProxy, EhloReplyWithImplicitTlsIsRewrittenAndLogged) {
  const int port = start_proxy();
  LineClient client(port);
  EXPECT_TRUE(client.read_line().starts_with("220 "));
  client.send("EHLO client.test\r\n");
  EXPECT_EQ(read_reply(client), CLIENT_EHLO_REPLY);
  client.send("QUIT\r\n");
  EXPECT_TRUE(client.read_line().starts_with("221 "));
  // The provider's own reply with "<<<", then the one the client received with "<<!".
  const std::string trace = log();
  // The position of the provider's line is where the search for the client's reply begins below,
  // so the test also proves the order: first the provider's answer, then the rewritten one.
  const auto provider_auth = trace.find("<<< b'250-AUTH XOAUTH2 OAUTHBEARER PLAIN LOGIN\\r\\n'");
  ASSERT_NE(provider_auth, std::string::npos) << trace;
  std::string received;
  // The last two bytes of each line are its CR LF, which the log shows as escapes. They are cut
  // off and written again in that form.
  for (const auto& line : CLIENT_EHLO_REPLY)
    received += "<<! b'" + line.substr(0, line.size() - 2) + "\\r\\n'\n";
  EXPECT_NE(trace.find(received, provider_auth), std::string::npos) << trace;
}

TEST_F(SmtpProxy, StartTlsOn587UpgradesOnlyTheProviderSide) {
  const auto& starttls = peers_->info().at("starttls");
  params.remote_smtp_host = starttls.at("host");
  params.remote_smtp_port = starttls.at("port");
  // The whole test rests on the harness offering its STARTTLS server on this very port, so it
  // stops here if that is not so.
  ASSERT_EQ(params.remote_smtp_port, STARTTLS_PORT);
  const int port = start_proxy();

  for (int mode : {DEFAULT_MODE, MS_MODE}) {
    SCOPED_TRACE(mode == MS_MODE ? "Microsoft mode" : "default mode");
    params.mode = mode;
    // Makes the changed mode take effect for the connection opened next; the proxy keeps running
    // through both rounds.
    publish_params();
    const std::size_t before = delivered();
    const std::size_t log_start = log().size();

    LineClient client(port);
    EXPECT_TRUE(client.read_line().starts_with("220 "));
    client.send("EHLO client.test\r\n");
    const std::vector<std::string> ehlo_reply = read_reply(client);
    // The provider's reply from after the upgrade, rewritten: the proxy's mechanisms, no STARTTLS.
    EXPECT_EQ(ehlo_reply, CLIENT_EHLO_REPLY);
    // Dovecot on this address refuses AUTH before STARTTLS: the login shows the upgrade happened.
    client.send("AUTH PLAIN " + plain_response(ALICE) + "\r\n");
    EXPECT_TRUE(client.read_line().starts_with("235 "));
    client.send("MAIL FROM:<" + ALICE + ">\r\n");
    EXPECT_TRUE(client.read_line().starts_with("250 "));
    client.send("RCPT TO:<" + BOB + ">\r\n");
    EXPECT_TRUE(client.read_line().starts_with("250 "));
    client.send("DATA\r\n");
    EXPECT_EQ(client.read_line(), "354 Start mail input; end with <CRLF>.<CRLF>\r\n");
    client.send(dot_stuffed(message(ALICE)) + ".\r\n");
    EXPECT_TRUE(client.read_line().starts_with("250 "));
    client.send("QUIT\r\n");
    EXPECT_TRUE(client.read_line().starts_with("221 "));
    EXPECT_TRUE(client.closed_by_server());

    EXPECT_EQ(delivered(), before + 1);
    const std::string trace = log().substr(log_start);
    const std::string ehlo = "!>> b'EHLO [127.0.0.1]\\r\\n'";
    // The text spans two log lines, so the provider's 220 must come directly after STARTTLS. Its
    // position is then the start for finding the second EHLO.
    const auto upgrade = trace.find("!>> b'STARTTLS\\r\\n'\n<<< b'220 ");
    ASSERT_NE(upgrade, std::string::npos) << trace;
    EXPECT_NE(trace.find(ehlo), std::string::npos);
    // In every mode the provider is greeted again over TLS, and only then is the client answered.
    const auto second_ehlo = trace.find(ehlo, upgrade);
    EXPECT_NE(second_ehlo, std::string::npos) << trace;
    EXPECT_NE(trace.find("<<! b'250-AUTH PLAIN LOGIN\\r\\n'", second_ehlo), std::string::npos) << trace;
  }
}

// A stop ends an exchange that waits for the client: no failure reply, no error line, and both
// sides closed by the time the run has ended, not by a timeout later.
TEST_F(SmtpProxy, StopClosesBothSidesOfAnOpenConnectionAtOnce) {
  // Counted before the proxy starts, so that its listener and both sides of the connection are all
  // part of the difference. After the stop only the socket of the client in this test may be left
  // over, hence the 1 added below.
  const std::size_t sockets_before = open_sockets();
  const int port = start_proxy();
  LineClient client(port);
  EXPECT_TRUE(client.read_line().starts_with("220 "));
  // Leaves the exchange in the middle of a transaction: the client and the provider are both
  // connected, and the proxy waits for the next command.
  talk(client, login_as(ALICE) + std::vector<Step>{{"MAIL FROM:<" + ALICE + ">\r\n", "250 "}});
  const std::size_t log_start = log().size();

  EXPECT_EQ(engine_->stop(), nullptr);
  EXPECT_TRUE(client.closed_by_server(std::chrono::milliseconds(500)));
  EXPECT_EQ(open_sockets(), sockets_before + 1) << "the test's client alone is left open";
  // The stop line has to be the only new text. This rules out a failure reply to the client as
  // well as a QUIT to the provider.
  EXPECT_EQ(log().substr(log_start), "=== Stop ===\n");
}

// The message waits for the countdown; the test's hand-over ends each confirmation as a dialog
// would, or does nothing.
TEST_F(SmtpProxy, SendDelayWaitsForTheCountdownOrTheUsersAnswer) {
  struct Case {
    std::string name;
    bool change_env_from;
    std::function<void(Confirmation&)> dialog;  // runs on the test's thread, as on the GUI's
    bool stop_during_wait;
    // The reply to the end of the message, not to the DATA command itself. A 250 also means one
    // more message at the sink, a 451 none.
    int data_reply;
    bool waits_whole_countdown;
  };
  const Case cases[] = {
      {"Cancel refuses the message", false, [](Confirmation& c) { c.finish(true); }, false, 451, false},
      {"countdown that runs out lets it go", false, [](Confirmation&) {}, false, 250, true},
      {"close box lets it go at once", true, [](Confirmation& c) { c.finish(false); }, false, 250, false},
      // Last: it ends the run.
      {"stop during the wait refuses it", false, [](Confirmation&) {}, true, 451, false},
  };
  ParentSettings delaying = open_guard();
  delaying.send_delay = 1;
  int port = start_proxy();
  // Counts on over all cases, because the hand-over keeps every confirmation it has seen and each
  // case needs the next one.
  std::size_t confirmations = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    delaying.change_env_from = c.change_env_from;
    parent_.set_settings(delaying);
    const std::size_t before = delivered();
    const std::string file = write_message("delay.eml", message("sender@example.test"));
    // The client blocks until it has the reply to its message, so it runs on a thread of its own
    // while this one plays the dialog. It refers to locals of this loop; the future waits for it
    // when it is destroyed, also if the ASSERT below ends the test early.
    auto client = std::async(std::launch::async, [&] {
      return smtplib_send(port, "plain", ALICE, "sender@example.test", BOB + "," + ALICE, file);
    });
    auto confirmation = hand_over_.wait_for(++confirmations);
    ASSERT_TRUE(confirmation);
    // Taken once the confirmation is here, when the countdown has already begun. The deadline can
    // therefore be at most one second away, and slightly less is normal.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(confirmation->rcpt_count, 2);
    EXPECT_EQ(confirmation->env_from, c.change_env_from ? ALICE : "sender@example.test");
    EXPECT_EQ(confirmation->send_delay, 1);
    EXPECT_LE(confirmation->deadline - started, std::chrono::seconds(1));
    c.dialog(*confirmation);
    if (c.stop_during_wait) engine_->stop();
    auto transcript = client.get();
    EXPECT_EQ(reply_code(transcript, "data"), c.data_reply) << transcript.dump();
    EXPECT_EQ(delivered() - before, c.data_reply == 250 ? 1u : 0u);
    EXPECT_TRUE(confirmation->wait_over()) << "a dialog still open would close";
    // Only the countdown that nobody ends lasts its whole second, and not a tick more.
    const auto waited = std::chrono::steady_clock::now() - started;
    // Compares two truth values, so it works both ways: the untouched countdown must take at least
    // 900 ms, and each of the other cases must be over before that, including the client's QUIT
    // and exit.
    EXPECT_EQ(waited >= std::chrono::milliseconds(900), c.waits_whole_countdown);
    if (c.waits_whole_countdown) {
      EXPECT_LT(waited, std::chrono::milliseconds(1900));
    }
  }
  // One confirmation for each message, although each message has two recipients.
  EXPECT_EQ(hand_over_.count(), std::size(cases));
}

// A stop during the wait refuses the message and ends the exchange, also when the client then
// never sends its last command.
TEST_F(SmtpProxy, StopDuringTheWaitRefusesAndEndsAlsoWhenTheClientStallsAfterwards) {
  // After a stop an exchange gets two seconds to finish. The wait for the stop further down allows
  // six, so this limit is what must end the silent client's connection, with time to spare on a
  // slow machine.
  shorten_guard({.stopped_exchange_limit = std::chrono::seconds(2)});
  ParentSettings delaying = open_guard();
  delaying.send_delay = 5;
  parent_.set_settings(delaying);
  const int port = start_proxy();
  const std::size_t before = delivered();
  // Declared before the client: should the stop hang, the client's close at the end of the
  // test ends the exchange, and the future's wait with it.
  std::future<std::exception_ptr> stopping;
  LineClient client(port);
  EXPECT_TRUE(client.read_line().starts_with("220 "));
  // Written out instead of using talk(), whose checks let the test go on: without an accepted DATA
  // there would be no confirmation to wait for.
  for (const auto& step : login_as(ALICE) + std::vector<Step>{{"MAIL FROM:<" + ALICE + ">\r\n", "250 "},
                                                             {"RCPT TO:<" + BOB + ">\r\n", "250 "},
                                                             {"DATA\r\n", "354 "}}) {
    client.send(step.send);
    std::string line;
    do line = client.read_line();
    while (line.size() >= 4 && line[3] == '-');
    ASSERT_TRUE(line.starts_with(step.expect)) << step.send << " got " << line;
  }
  client.send(dot_stuffed(message(ALICE)) + ".\r\n");
  ASSERT_TRUE(hand_over_.wait_for(1));

  // The stop returns only when the exchange has ended, so it runs on another thread and leaves
  // this one free to read the refusal that the client gets meanwhile.
  stopping = std::async(std::launch::async, [&] { return engine_->stop(); });
  EXPECT_EQ(client.read_line(), "451 Requested action aborted\r\n");
  // The client now stays silent instead of sending QUIT.
  ASSERT_EQ(stopping.wait_for(std::chrono::seconds(6)), std::future_status::ready) << log();
  EXPECT_TRUE(client.closed_by_server());
  EXPECT_EQ(delivered() - before, 0u);
}

TEST_F(SmtpProxy, OverlappingConfirmationsEndSeparately) {
  ParentSettings delaying = open_guard();
  // Long enough for the second client to log in and send its message while the first is still
  // waiting, so that both confirmations are open together.
  delaying.send_delay = 5;
  parent_.set_settings(delaying);
  const int port = start_proxy();
  const std::size_t before = delivered();
  const std::string alice_file = write_message("alice.eml", message(ALICE));
  const std::string bob_file = write_message("bob.eml", message(BOB));
  auto alice = std::async(std::launch::async, [&] { return smtplib_send(port, "plain", ALICE, ALICE, BOB, alice_file); });
  // Bob's client starts only after Alice's confirmation has arrived. This fixes which of the two
  // is number 1 and which is number 2.
  ASSERT_TRUE(hand_over_.wait_for(1));
  auto bob = std::async(std::launch::async, [&] { return smtplib_send(port, "plain", BOB, BOB, ALICE, bob_file); });
  auto second = hand_over_.wait_for(2);
  ASSERT_TRUE(second);
  auto first = hand_over_.wait_for(1);
  EXPECT_EQ(first->env_from, ALICE);
  EXPECT_EQ(second->env_from, BOB);

  // Cancel on the earlier dialog while the later one is still open, then its close box.
  first->finish(true);
  EXPECT_EQ(reply_code(alice.get(), "data"), 451);
  second->finish(false);
  EXPECT_EQ(reply_code(bob.get(), "data"), 250);

  auto sink = peers_->sink_messages();
  ASSERT_EQ(sink.size(), before + 1);
  EXPECT_EQ(sink.back().mail_from, BOB);
}

}  // namespace
