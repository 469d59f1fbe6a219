// Mail programs that nobody here wrote, from Debian's packages, set up as the README tells a user
// (no TLS to 127.0.0.1, PLAIN or LOGIN, any password): msmtp sends through both SMTP paths and
// fetchmail retrieves the mailbox through the POP3 proxy, all through the engine to the
// harness's Dovecot.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "engine_run.hpp"
#include "line_client.hpp"
#include "peers.hpp"
#include "test_ca.hpp"
#include "vaneproxy/config/options.hpp"
#include "vaneproxy/config/params.hpp"
#include "vaneproxy/config/parent.hpp"
#include "vaneproxy/run/run.hpp"
#include "vaneproxy/session/pop3.hpp"
#include "vaneproxy/session/smtp.hpp"

using namespace vaneproxy;
namespace fs = std::filesystem;

namespace {

const std::string ALICE = "alice@example.test";
const std::string BOB = "bob@example.test";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A configuration file that holds a password: both programs want it readable by its owner only.
void write_private(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), 0600);
}

class MailClients : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peers_ = new Peers(PeersOptions{.starttls = true});
    store_ = new TempDir();
    for (const auto& user : {ALICE, BOB}) peers_->write_token_file(store_->path, user, peers_->token(user));
  }
  static void TearDownTestSuite() {
    delete store_;
    delete peers_;
  }

  void SetUp() override {
    configure_for(*peers_, store_->path);
    params.parent = &parent_;
    ParentSettings settings;
    settings.send_delay = 0;
    parent_.set_settings(settings);
    engine_.emplace(parent_);
  }
  void TearDown() override {
    engine_.reset();
    params.parent = nullptr;
  }

  static inline Peers* peers_ = nullptr;
  static inline TempDir* store_ = nullptr;
  ProxyParent parent_;
  std::optional<EngineRun> engine_;
  TempDir home_;
};

TEST_F(MailClients, MsmtpSendsThroughBothSmtpPathsWithBothMechanisms) {
  const int port = engine_->port("smtp");
  // msmtp adds Date and Message-ID when they are missing: these make the bytes its own.
  const std::string text =
      "From: " + ALICE + "\r\nTo: " + BOB + "\r\nDate: Mon, 01 Jan 2024 10:00:00 +0000\r\n"
      "Message-ID: <msmtp@example.test>\r\nSubject: msmtp through the proxy\r\n\r\nHello.\r\n"
      ".leading dot\r\n";
  const fs::path message = home_.path / "message.eml";
  std::ofstream(message, std::ios::binary) << text;
  const auto& starttls = peers_->info().at("starttls");
  const std::string implicit_host = params.remote_smtp_host;
  const int implicit_port = params.remote_smtp_port;

  for (const bool on_587 : {false, true}) {
    params.remote_smtp_host = on_587 ? starttls.at("host").get<std::string>() : implicit_host;
    params.remote_smtp_port = on_587 ? STARTTLS_PORT : implicit_port;
    publish_params();
    for (const std::string auth : {"plain", "login"}) {
      SCOPED_TRACE((on_587 ? "STARTTLS on 587, auth " : "implicit TLS, auth ") + auth);
      const std::size_t before = peers_->sink_messages().size();
      const fs::path config = home_.path / "msmtprc";
      write_private(config, "account default\nhost 127.0.0.1\nport " + std::to_string(port) +
                                "\ntls off\nauth " + auth + "\nuser " + ALICE +
                                "\npassword any-password\nfrom " + ALICE + "\n");
      // -v writes the SMTP dialog as msmtp sees it, with CR LF, on standard output.
      auto result = run_command("msmtp -C " + config.string() + " -v " + BOB + " <" + message.string() + " 2>&1");
      EXPECT_EQ(result.status, 0) << result.output;
      EXPECT_NE(result.output.find("<-- 250-AUTH PLAIN LOGIN\r\n"), std::string::npos) << result.output;
      EXPECT_EQ(result.output.find("STARTTLS"), std::string::npos) << result.output;
      EXPECT_NE(result.output.find("--> AUTH " + std::string(auth == "plain" ? "PLAIN" : "LOGIN")),
                std::string::npos) << result.output;

      auto sink = peers_->sink_messages();
      ASSERT_EQ(sink.size(), before + 1);
      EXPECT_EQ(sink.back().mail_from, ALICE);
      EXPECT_EQ(sink.back().rcpt_tos, std::vector<std::string>{BOB});
      EXPECT_EQ(after_received(sink.back().data), text);
    }
  }
}

TEST_F(MailClients, FetchmailRetrievesEveryMessageByteForByte) {
  const int port = engine_->port("pop");
  const fs::path delivered = home_.path / "delivered";
  fs::create_directories(delivered);
  // The MDA keeps each message in a file of its own, numbered in the order of delivery.
  const fs::path deliver = home_.path / "deliver.sh";
  std::ofstream(deliver) << "#!/bin/sh\nn=$(ls " << delivered.string() << " | wc -l)\ncat > " << delivered.string()
                         << "/$((n + 1)).eml\n";
  fs::permissions(deliver, fs::perms::owner_all);
  // fetchmail 6.4 tries STLS even when it is not offered, hence sslproto ''. The message bytes
  // are kept: no Received: field (invisible), no header rewriting, no CR stripping.
  const fs::path rc = home_.path / "fetchmailrc";
  write_private(rc, "set invisible\npoll 127.0.0.1 protocol pop3 port " + std::to_string(port) +
                        "\n  user \"" + ALICE + "\" there with password \"any-password\" is root here\n"
                        "  sslproto ''\n  keep fetchall no rewrite no stripcr\n  mda \"" +
                        deliver.string() + "\"\n");
  auto result = run_command("FETCHMAILHOME=" + home_.path.string() + " fetchmail -f " + rc.string() +
                            " --nodetach 2>&1");
  EXPECT_EQ(result.status, 0) << result.output;

  const auto expected = peers_->mailbox_messages();
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(delivered)) ++files;
  ASSERT_EQ(files, expected.size()) << result.output;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // EXPECT_TRUE: a 20 MB difference printed helps nobody.
    EXPECT_TRUE(read_file(delivered / (std::to_string(i + 1) + ".eml")) == expected[i]) << "message " << i + 1;
  }
}

}  // namespace
