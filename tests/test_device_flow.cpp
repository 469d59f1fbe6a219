// Signing in on another device (RFC 8628) against the test OAuth server, with the harness's headless
// browser (or its HTTP driver) as the user who enters the code, and Dovecot as the judge of the
// token.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <regex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "line_client.hpp"
#include "peers.hpp"
#include "vaneproxy/config/params.hpp"
#include "vaneproxy/oauth/client.hpp"
#include "vaneproxy/oauth/device.hpp"

namespace {

using namespace vaneproxy;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

const std::string ALICE = "alice@example.test";
const std::string BOB = "bob@example.test";

nlohmann::json read_json(const std::string& file) {
  std::ifstream in(file);
  return nlohmann::json::parse(
      std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
}

class DeviceFlowTest : public ::testing::Test {
 protected:
  void start(PeersOptions options) {
    peers_.emplace(options);
    args.ca_file = peers_->ca_file();
    config_ = read_json(peers_->client_config());
  }

  std::vector<std::string> scopes(std::vector<std::string> identity = {}) const {
    identity.insert(identity.begin(), peers_->info()["oauth"]["scope"].get<std::string>());
    return identity;
  }

  // Runs the device flow for `user`. What it tells goes to `told_`, and from there, unless
  // `driver` is absent (nobody signs in), to the harness's driver with `driver` as further
  // arguments, on a thread of its own like a person at another device.
  oauth::Credentials sign_in(const std::string& user, const std::vector<std::string>& scopes,
                             const std::optional<std::vector<std::string>>& driver,
                             std::chrono::milliseconds time_limit = 60s, std::stop_token stop = {}) {
    return oauth::run_device_flow(config_, scopes, user, time_limit, stop,
                                  [&, driver](const std::string& uri, const std::string& code) {
                                    told_ = {uri, code};
                                    if (!driver) return;
                                    person_ = std::jthread([this, uri, code, driver] {
                                      std::vector<std::string> words = {"--device-code", code};
                                      words.insert(words.end(), driver->begin(), driver->end());
                                      driver_status_ = peers_->authorize(uri, words);
                                    });
                                  });
  }

  // The exit status of the driver, once it has ended.
  int driver_status() {
    if (person_.joinable()) person_.join();
    return driver_status_;
  }

  void TearDown() override {
    if (person_.joinable()) person_.join();
    peers_.reset();
  }

  std::optional<Peers> peers_;
  nlohmann::json config_;
  std::optional<std::pair<std::string, std::string>> told_;  // verification address, user code
  std::jthread person_;
  int driver_status_ = -1;
};

TEST_F(DeviceFlowTest, SignInThroughTheBrowserGrantsATokenThatTheMailServerAccepts) {
  start({});
  const auto& installed = config_["installed"];
  const auto credentials = sign_in(ALICE, scopes({"openid", "email"}), std::vector<std::string>{"--browser"});
  EXPECT_EQ(driver_status(), 0);

  ASSERT_TRUE(told_);
  EXPECT_EQ(told_->first, peers_->info()["oauth"]["issuer"].get<std::string>() + "/device");
  EXPECT_TRUE(std::regex_match(told_->second, std::regex("[A-Z]{4}-[A-Z]{4}"))) << told_->second;

  EXPECT_EQ(credentials.scopes, scopes({"openid", "email"}));
  EXPECT_EQ(credentials.token_uri, installed["token_uri"]);
  EXPECT_EQ(credentials.client_id, installed["client_id"]);
  EXPECT_TRUE(credentials.client_secret == installed["client_secret"]) << "the client's secret";
  ASSERT_TRUE(credentials.expiry);
  EXPECT_GT(*credentials.expiry, oauth::Clock::now() + 3500s);
  EXPECT_LE(*credentials.expiry, oauth::Clock::now() + 3600s);
  ASSERT_TRUE(credentials.refresh_token);
  ASSERT_TRUE(credentials.valid());

  // Dovecot asks the OAuth server about the token and opens Alice's mailbox with it.
  const auto listing = run_command(
      "curl -sS --cacert " + peers_->ca_file() + " --oauth2-bearer " + credentials.token + " -u " + ALICE +
      ": pop3s://localhost:" + std::to_string(peers_->info()["pop3s"]["port"].get<int>()) + "/");
  EXPECT_EQ(listing.status, 0);
  EXPECT_EQ(std::count(listing.output.begin(), listing.output.end(), '\n'),
            static_cast<long>(peers_->mailbox_messages().size()))
      << listing.output;

  // The refresh token and the client identity serve the refresh as they do after the code flow.
  auto refreshed = credentials;
  oauth::refresh(refreshed, {});
  EXPECT_TRUE(refreshed.token != credentials.token) << "a new access token";
}

TEST_F(DeviceFlowTest, FailedSignInEndsWithTheReason) {
  start({.mail = false});
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> edit;       // changes the "installed" object
    std::optional<std::vector<std::string>> driver;  // absent: nobody signs in
    std::vector<std::string> identity_scopes;
    std::chrono::milliseconds time_limit;
    std::string message;  // how the error begins
  };
  const std::vector<Case> cases = {
      {"refused in the browser",
       {},
       std::vector<std::string>{"--browser", "--deny"},
       {},
       60s,
       "Authorization refused: access_denied"},
      {"another mailbox signed in",
       {},
       std::vector<std::string>{"--user", BOB},
       {"openid", "email"},
       60s,
       "The provider issued a token for " + BOB + ", not for " + ALICE + ": sign in as " + ALICE + "."},
      {"nobody signs in", {}, std::nullopt, {}, 3s, "Authorization not completed within 3 seconds"},
      {"unknown client",
       [](nlohmann::json& installed) { installed["client_id"] = "somebody-else"; },
       std::nullopt,
       {},
       60s,
       "Device authorization request failed: client authentication failed"},
      {"no device endpoint",
       [](nlohmann::json& installed) { installed.erase("device_authorization_uri"); },
       std::nullopt,
       {},
       60s,
       "The client configuration names no device authorization endpoint"},
  };
  const nlohmann::json original = config_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config_ = original;
    if (c.edit) c.edit(config_["installed"]);
    told_.reset();
    const auto started = SteadyClock::now();
    try {
      sign_in(ALICE, scopes(c.identity_scopes), c.driver, c.time_limit);
      ADD_FAILURE() << "signed in";
    } catch (const oauth::AuthorizationError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(c.message)) << e.what();
    }
    const auto took = SteadyClock::now() - started;
    if (c.driver) {
      EXPECT_EQ(driver_status(), 0) << "the driver saw the end it was meant to";
    }
    if (c.time_limit < 60s) {
      EXPECT_GE(took, c.time_limit);
      EXPECT_LT(took, c.time_limit + 2s);
    }
  }
}

// The user code's lifetime ends the wait when it is shorter than the time limit: polls after it
// could never succeed.
TEST_F(DeviceFlowTest, CodeLifetimeBoundsTheWait) {
  start({.device_code_ttl = 2, .mail = false});
  const auto started = SteadyClock::now();
  try {
    sign_in(ALICE, scopes(), std::nullopt, 60s);
    ADD_FAILURE() << "signed in";
  } catch (const oauth::AuthorizationError& e) {
    // Whichever comes first: the flow's own end of the code's lifetime, or the provider's
    // expired_token (its clock counts whole seconds, so it may say so up to a second early).
    const std::string message = e.what();
    EXPECT_TRUE(message == "Authorization not completed within 2 seconds" ||
                message == "Authorization not completed: the user code has expired")
        << message;
  }
  const auto took = SteadyClock::now() - started;
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 10s) << "the 60 s limit, not the code's lifetime, ended the wait";
}

// A stop request between two polls ends the flow at once, not at the next poll.
TEST_F(DeviceFlowTest, StopRequestEndsThePollingAtOnce) {
  start({.mail = false});
  std::stop_source stop;
  SteadyClock::time_point stopped;
  std::jthread requester([&] {
    std::this_thread::sleep_for(1500ms);  // a poll a second after the code came, then the wait for the next
    stopped = SteadyClock::now();
    stop.request_stop();
  });
  try {
    sign_in(ALICE, scopes(), std::nullopt, 60s, stop.get_token());
    ADD_FAILURE() << "signed in";
  } catch (const oauth::AuthorizationError& e) {
    EXPECT_EQ(std::string(e.what()), "Authorization cancelled");
  }
  const auto ended = SteadyClock::now();
  requester.join();
  EXPECT_TRUE(told_);
  EXPECT_LT(ended - stopped, 100ms);
}

}  // namespace
