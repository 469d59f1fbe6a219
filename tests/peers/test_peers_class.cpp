// The C++ owner of the test peers: starts an instance, hands out tokens and the mailbox and sink
// contents, and leaves no process and no folder behind.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "peers.hpp"

namespace {

// A zombie only waits for its reaper: it counts as gone.
bool alive(int pid) {
  // A process that no longer exists has no such file: the text stays empty, no parenthesis is
  // found and the answer is false.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself hold a ")", so the last one counts: in
  // "12 (a) b) S 1" the state is the "S" two characters after it.
  auto paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z';
}

}  // namespace

TEST(PeersClass, StartsServesAndLeavesNothingBehind) {
  // Declared outside the block so that both are still there to check once the destructor of Peers
  // has run.
  std::string state;
  std::vector<int> pids;
  {
    Peers peers;
    state = peers.info().at("state_dir").get<std::string>();
    pids = peers.info().at("pids").get<std::vector<int>>();
    ASSERT_FALSE(pids.empty());
    for (int pid : pids) EXPECT_TRUE(alive(pid)) << pid;

    const std::string alice = peers.token("alice@example.test");
    EXPECT_FALSE(alice.empty());
    EXPECT_NE(alice, peers.token("bob@example.test"));

    auto mailbox = peers.mailbox_messages();
    ASSERT_EQ(mailbox.size(), 4u);
    EXPECT_GT(mailbox[2].size(), 20'000'000u);

    EXPECT_TRUE(peers.sink_messages().empty());
    // The body line begins with a dot, which SMTP doubles in transit: the bytes match again at the
    // sink only if that is undone.
    const std::string message = "Subject: from the C++ side\r\n\r\n.dot\r\n";
    const std::string file = state + "/outgoing.eml";
    // The temporary stream closes the file here, so curl finds it complete.
    std::ofstream(file, std::ios::binary) << message;
    const std::string curl = "curl -sS --cacert " + peers.ca_file() + " --oauth2-bearer " + alice +
                             " -u alice@example.test: --mail-from alice@example.test"
                             " --mail-rcpt bob@example.test -T " + file + " smtps://localhost:" +
                             std::to_string(peers.info().at("submissions").at("port").get<int>());
    ASSERT_EQ(std::system(curl.c_str()), 0);
    auto sink = peers.sink_messages();
    ASSERT_EQ(sink.size(), 1u);
    EXPECT_EQ(sink[0].mail_from, "alice@example.test");
    EXPECT_EQ(sink[0].rcpt_tos, std::vector<std::string>{"bob@example.test"});
    EXPECT_TRUE(sink[0].data.starts_with("Received: ")) << sink[0].data;
    // The line end in front of the message shows that it starts on a line of its own after the
    // added header.
    EXPECT_TRUE(sink[0].data.ends_with("\r\n" + message)) << sink[0].data;
  }
  EXPECT_FALSE(std::filesystem::exists(state));
  for (int pid : pids) EXPECT_FALSE(alive(pid)) << pid;
}
