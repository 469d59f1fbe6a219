// Applying the settings, and opening and closing the monitor's output, while the proxy serves:
// the running connections keep the parameters they started with, new ones take the new ones,
// the text of every output line reaches one target whole, and nothing is read while it is being
// written. Run it under ThreadSanitizer too (see README).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "engine_run.hpp"
#include "line_client.hpp"
#include "settings_store.hpp"
#include "peers.hpp"
#include "test_ca.hpp"
#include "vaneproxy/config/params.hpp"
#include "vaneproxy/log/output.hpp"

using namespace vaneproxy;

TEST(ApplyWhileServing, LoginsGoThroughWhileTheSettingsAndTheOutputChangeOverAndOver) {
  Peers peers;
  TempDir store;
  ProxyParent parent;
  args = Args{};
  args.no_smtp = true;
  args.ca_file = peers.ca_file();
  params = Params(peers.client_config());
  mailvane::SettingsStore settings(parent, store.path);
  mailvane::SettingsRecord record;
  record.built_in = false;
  record.path = peers.client_config();
  record.smtp = false;
  record.pop_port = 0;
  record.imap = false;
  const std::string alice = "alice@example.test", bob = "bob@example.test";
  record.email = alice;
  settings.apply(record);
  peers.write_token_file(store.path, alice, peers.token(alice));
  peers.write_token_file(store.path, bob, peers.token(bob));

  EngineRun run(parent);
  const int port = run.port("pop");

  // The Settings dialog's OK, again and again: the configured account flips between the two.
  // Meanwhile the monitor window opens and closes: the output goes to it and back.
  std::atomic<bool> done = false;
  std::atomic<int> applies = 0, swaps = 0;
  std::mutex monitor_mutex;
  std::string monitor_text;
  const auto monitor = std::make_shared<const OutputTarget>([&](std::string_view piece) {
    std::lock_guard lock(monitor_mutex);
    monitor_text += piece;
  });
  std::jthread applier([&] {
    for (bool to_bob = true; !done; to_bob = !to_bob, ++applies) {
      record.email = to_bob ? bob : alice;
      settings.apply(record);
    }
  });
  std::jthread monitor_opener([&] {
    for (; !done; ++swaps) exchange_output(exchange_output(monitor));
  });
  // Ends both threads also when a login fails the test.
  struct StopThreads {
    std::atomic<bool>& done;
    ~StopThreads() { done = true; }
  } stop_threads{done};
  int logged_in = 0;
  for (int i = 0; i < 20; ++i) {
    LineClient client(port);
    client.read_line();
    client.send("USER whoever@example.test\r\n");
    client.read_line();
    client.send("PASS x\r\n");
    // Either account is right: each connection logs in as the one in force when it started.
    if (client.read_line() == "+OK Logged in.\r\n") ++logged_in;
    client.send("QUIT\r\n");
    client.read_line();
  }
  done = true;
  applier.join();
  monitor_opener.join();
  EXPECT_EQ(logged_in, 20);
  EXPECT_GT(applies.load(), 20);
  EXPECT_GT(swaps.load(), 20);
  EXPECT_EQ(run.stop(), nullptr);

  // Each login's reply line went to one of the two targets, whole (its line end is a write of
  // its own, which may go to the other).
  auto count = [](const std::string& text) {
    int found = 0;
    for (auto at = text.find("<<< b'+OK Logged in.\\r\\n'"); at != std::string::npos;
         at = text.find("<<< b'+OK Logged in.\\r\\n'", at + 1))
      ++found;
    return found;
  };
  std::lock_guard lock(monitor_mutex);
  EXPECT_EQ(count(run.output.text()) + count(monitor_text), 20) << run.output.text() << "\n--- monitor:\n" << monitor_text;
}
