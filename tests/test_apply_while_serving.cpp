// Applying the settings while the proxy serves: the running connections keep the parameters they
// started with, new ones take the new ones, and nothing is read while it is being written. Run it
// under ThreadSanitizer too (see README).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine_run.hpp"
#include "line_client.hpp"
#include "params.hpp"
#include "peers.hpp"
#include "settings_record.hpp"
#include "test_ca.hpp"

using namespace vaneproxy;

TEST(ApplyWhileServing, LoginsGoThroughWhileTheSettingsAreAppliedOverAndOver) {
  Peers peers;
  TempDir store;
  ProxyParent parent;
  args = Args{};
  args.no_smtp = true;
  args.ca_file = peers.ca_file();
  params = Params(peers.client_config());
  mailvane::Settings settings(parent, store.path);
  settings.record.built_in = false;
  settings.record.path = peers.client_config();
  settings.record.smtp = false;
  settings.record.pop_port = 0;
  const std::string alice = "alice@example.test", bob = "bob@example.test";
  settings.record.email = alice;
  settings.set_client_config();
  peers.write_token_file(store.path, alice, peers.token(alice));
  peers.write_token_file(store.path, bob, peers.token(bob));

  EngineRun run(parent);
  const int port = run.port("pop");

  // The Settings dialog's OK, again and again: the configured account flips between the two.
  std::atomic<bool> done = false;
  std::atomic<int> applies = 0;
  std::thread applier([&] {
    for (bool to_bob = true; !done; to_bob = !to_bob, ++applies) {
      settings.record.email = to_bob ? bob : alice;
      settings.set_client_config();
    }
  });
  // Ends the applier also when a login fails the test.
  struct StopApplier {
    std::atomic<bool>& done;
    std::thread& applier;
    ~StopApplier() {
      done = true;
      if (applier.joinable()) applier.join();
    }
  } stop_applier{done, applier};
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
  EXPECT_EQ(logged_in, 20);
  EXPECT_GT(applies.load(), 20);
  EXPECT_EQ(run.stop(), nullptr);
}
