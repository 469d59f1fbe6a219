// The token cache and the OAuth client against the test OAuth server, with the harness's HTTP
// driver (once the headless browser) playing the user's browser.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "oauth_client.hpp"
#include "params.hpp"
#include "parent.hpp"
#include "line_client.hpp"
#include "peers.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vaneproxy;
using namespace std::chrono_literals;

const std::string ALICE = "alice@example.test";
const std::string BOB = "bob@example.test";

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::optional<std::string> query_value(const std::string& url, const std::string& key) {
  auto query = url.substr(url.find('?') + 1);
  for (std::size_t start = 0; start <= query.size();) {
    auto end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    auto pair = query.substr(start, end - start);
    if (pair.starts_with(key + "=")) {
      std::string value;
      for (std::size_t i = key.size() + 1; i < pair.size(); ++i) {
        if (pair[i] == '%' && i + 2 < pair.size()) {
          value += static_cast<char>(std::stoi(pair.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else {
          value += pair[i] == '+' ? ' ' : pair[i];
        }
      }
      return value;
    }
    start = end + 1;
  }
  return std::nullopt;
}

int permissions(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return static_cast<int>(st.st_mode & 0777);
}

// Sends "GET <path>" to a loopback address and returns the answer's status line, or "" when
// nothing listens there.
std::string http_get_status(int family, int port, const std::string& path) {
  int fd = ::socket(family, SOCK_STREAM, 0);
  sockaddr_storage storage{};
  socklen_t size;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    a->sin6_addr = in6addr_loopback;
    size = sizeof *a;
  }
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), size) == 0) {
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[1024];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, n);
  }
  ::close(fd);
  return answer.substr(0, answer.find("\r\n"));
}

class TokenCacheTest : public ::testing::Test {
 protected:
  // Starts the OAuth server and points `params` at it, with a free redirect port and a store
  // folder that does not exist yet. `edit` may change the "installed" object.
  void start(PeersOptions options = {.mail = false},
             const std::function<void(nlohmann::json&)>& edit = {}) {
    peers_.emplace(options);
    args.ca_file = peers_->ca_file();
    configure(edit);
  }

  void configure(const std::function<void(nlohmann::json&)>& edit = {}) {
    auto config = nlohmann::json::parse(read_file(peers_->client_config()));
    redirect_port_ = free_port();
    config["installed"]["_redirect_port"] = redirect_port_;
    if (edit) edit(config["installed"]);
    const fs::path file = temp_ / ("client_config-" + std::to_string(configs_++) + ".json");
    std::ofstream(file) << config.dump();
    params.path = file.string();
    params.parent = nullptr;
    params.reset();
    params.store_dir = temp_ / "store" / "vaneproxy";
  }

  // The user's browser: each URL is recorded and, on a thread of its own like a browser that
  // the program started, goes to `on_open_` and then, unless `extra_args` is absent (nobody
  // answers), to the harness's driver.
  void use_browser(std::optional<std::vector<std::string>> extra_args) {
    oauth::set_browser_opener([this, extra_args](const std::string& url) {
      std::lock_guard lock(mutex_);
      urls_.push_back(url);
      browsers_.emplace_back([this, url, extra_args, on_open = on_open_] {
        if (on_open) on_open(url);
        if (!extra_args) return;
        int status = peers_->authorize(url, *extra_args);
        std::lock_guard lock(mutex_);
        statuses_.push_back(status);
      });
      return true;
    });
  }

  std::vector<int> join_browsers() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads = std::exchange(browsers_, {});
    }
    for (auto& t : threads) t.join();
    std::lock_guard lock(mutex_);
    return std::exchange(statuses_, {});
  }

  std::vector<std::string> urls() {
    std::lock_guard lock(mutex_);
    return urls_;
  }

  nlohmann::json token_file(const std::string& user) {
    return nlohmann::json::parse(read_file(params.get_token_file(user)));
  }

  void TearDown() override {
    join_browsers();
    oauth::set_browser_opener({});
    params.authorization_time_limit = AUTHORIZATION_TIME_LIMIT;
    params.parent = nullptr;
    peers_.reset();
    fs::remove_all(temp_);
  }

  fs::path temp_ = [] {
    std::string pattern = (fs::temp_directory_path() / "token-cache-XXXXXX").string();
    return fs::path(::mkdtemp(pattern.data()));
  }();
  std::optional<Peers> peers_;
  int redirect_port_ = 0;
  int configs_ = 0;
  std::mutex mutex_;
  std::vector<std::string> urls_;
  std::function<void(const std::string&)> on_open_;
  std::vector<std::thread> browsers_;
  std::vector<int> statuses_;
};

TEST_F(TokenCacheTest, WithoutAClientIdTheRequestAsksForOne) {
  start({.mail = false}, [](nlohmann::json& installed) { installed["client_id"] = ""; });
  use_browser(std::vector<std::string>{});
  try {
    params.get_token("alice@example.test");
    ADD_FAILURE() << "a token without a client ID";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("enter a client ID and secret in the settings"), std::string::npos)
        << e.what();
  }
  EXPECT_TRUE(urls().empty()) << "no browser without a client ID";
  EXPECT_FALSE(fs::exists(params.get_token_file("alice@example.test")));
}

TEST_F(TokenCacheTest, AuthorizesThenReturnsTheCachedTokenWithoutTheServer) {
  start();
  use_browser(std::vector<std::string>{});
  const std::string token = params.get_token(ALICE);
  EXPECT_EQ(join_browsers(), std::vector<int>{0});
  ASSERT_EQ(urls().size(), 1u);
  const std::string url = urls()[0];

  // The authorization request.
  const auto& installed = params.client_config["installed"];
  EXPECT_TRUE(url.starts_with(installed["auth_uri"].get<std::string>() + "?")) << url;
  EXPECT_EQ(query_value(url, "response_type"), "code");
  EXPECT_EQ(query_value(url, "client_id"), params.client_id);
  EXPECT_EQ(query_value(url, "redirect_uri"),
            "http://localhost:" + std::to_string(redirect_port_) + "/");
  EXPECT_EQ(query_value(url, "scope"), params.scopes.at(0));
  EXPECT_EQ(query_value(url, "code_challenge_method"), "S256");
  EXPECT_EQ(query_value(url, "code_challenge").value_or("").size(), 43u);
  EXPECT_GE(query_value(url, "state").value_or("").size(), 32u);
  EXPECT_EQ(query_value(url, "access_type"), "offline");
  EXPECT_EQ(query_value(url, "login_hint"), std::nullopt);
  EXPECT_EQ(url.find(params.client_secret), std::string::npos);

  // The token file.
  const fs::path file = params.get_token_file(ALICE);
  EXPECT_EQ(file, params.store_dir / ("token-" + ALICE + ".json"));
  EXPECT_EQ(permissions(file), 0600);
  EXPECT_EQ(permissions(params.store_dir), 0700);
  const std::string bytes = read_file(file);
  EXPECT_EQ(bytes.find(params.client_secret), std::string::npos);
  auto json = nlohmann::json::parse(bytes);
  EXPECT_EQ(json["token"], token);
  EXPECT_EQ(json["client_id"], "*");
  EXPECT_EQ(json["client_secret"], "*");
  EXPECT_EQ(json["token_uri"], installed["token_uri"]);
  EXPECT_EQ(json["scopes"], nlohmann::json(params.scopes));
  EXPECT_TRUE(json["refresh_token"].is_string());
  EXPECT_TRUE(json["expiry"].get<std::string>().ends_with("Z"));
  EXPECT_EQ(fs::directory_iterator(params.store_dir)->path(), file) << "no temporary file left";

  // With the server gone, only the cache can answer; nothing is written.
  const auto written = fs::last_write_time(file);
  peers_.reset();
  EXPECT_EQ(params.get_token(ALICE), token);
  EXPECT_EQ(urls().size(), 1u);
  EXPECT_EQ(read_file(file), bytes);
  EXPECT_EQ(fs::last_write_time(file), written);
}

// A lifetime shorter than the early-expiry margin makes every token expired at once.
TEST_F(TokenCacheTest, ExpiredTokenIsRefreshedAndSaved) {
  static_assert(oauth::EXPIRY_MARGIN > 60s);
  start({.token_ttl = 60, .mail = false});
  use_browser(std::vector<std::string>{});
  const std::string first = params.get_token(ALICE);
  join_browsers();
  const auto before = token_file(ALICE);

  const std::string second = params.get_token(ALICE);
  EXPECT_NE(second, first);
  EXPECT_EQ(urls().size(), 1u) << "a refresh opens no browser";
  const auto after = token_file(ALICE);
  EXPECT_EQ(after["token"], second);
  EXPECT_EQ(after["refresh_token"], before["refresh_token"]);
  EXPECT_EQ(after["client_id"], "*");
  EXPECT_EQ(after["client_secret"], "*");
  EXPECT_GE(after["expiry"].get<std::string>(), before["expiry"].get<std::string>());
}

TEST_F(TokenCacheTest, FailedRefreshCarriesTheProviderTextAndKeepsTheFile) {
  start({.token_ttl = 60, .mail = false});
  use_browser(std::vector<std::string>{});
  params.get_token(ALICE);
  join_browsers();
  auto json = token_file(ALICE);
  json["refresh_token"] = "not-a-refresh-token";
  const fs::path file = params.get_token_file(ALICE);
  std::ofstream(file) << json.dump();
  const std::string bytes = read_file(file);

  try {
    params.get_token(ALICE);
    FAIL() << "refresh with an unknown refresh token succeeded";
  } catch (const oauth::RefreshError& e) {
    EXPECT_EQ(e.provider_message(), "grant request is invalid");
  }
  EXPECT_EQ(urls().size(), 1u) << "a failed refresh opens no browser";
  EXPECT_EQ(read_file(file), bytes);
}

TEST_F(TokenCacheTest, MicrosoftModeStoresScopesWithoutOfflineAccess) {
  start();
  const std::string mail_scope = params.scopes.at(0);
  const std::string outlook_scope = std::string(OUTLOOK_SCOPE_PREFIX) + "POP.AccessAsUser.All";
  struct Case {
    std::vector<std::string> scopes;
    int mode;
    std::vector<std::string> stored;
  };
  const std::vector<Case> cases = {
      {{mail_scope, "offline_access"}, DEFAULT_MODE, {mail_scope, "offline_access"}},
      {{mail_scope, outlook_scope, "offline_access"}, MS_MODE, {mail_scope, outlook_scope}},
  };
  use_browser(std::vector<std::string>{});
  for (const auto& c : cases) {
    configure([&](nlohmann::json& installed) { installed["_scopes"] = c.scopes; });
    ASSERT_EQ(params.mode, c.mode);
    params.get_token(ALICE);
    join_browsers();
    EXPECT_EQ(token_file(ALICE)["scopes"], nlohmann::json(c.stored));
    EXPECT_EQ(params.scopes, c.scopes) << "the parameters keep their scopes";
    fs::remove(params.get_token_file(ALICE));
  }
}

TEST_F(TokenCacheTest, FailedAuthorizationWritesNothing) {
  start();
  struct Case {
    std::string name;
    std::optional<std::vector<std::string>> browser;  // empty: nobody answers
    bool stop;                                        // a stop request instead of the time limit
    std::string message;
  };
  const std::vector<Case> cases = {
      {"wrong state", std::vector<std::string>{"--state-override", "forged"}, false,
       "Authorization not completed within 3 seconds (a redirect with a wrong or missing state "
       "was refused)"},
      {"refused consent", std::vector<std::string>{"--deny"}, false,
       "Authorization refused: access_denied"},
      {"abandoned", std::nullopt, false, "Authorization not completed within 3 seconds"},
      {"stopped", std::nullopt, true, "Authorization cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    params.authorization_time_limit = c.stop ? 60s : 3s;
    std::stop_source stop;
    on_open_ = [&](const std::string&) {
      if (!c.stop) return;
      std::this_thread::sleep_for(300ms);
      stop.request_stop();
    };
    use_browser(c.browser);
    const auto started = std::chrono::steady_clock::now();
    try {
      params.get_token(ALICE, false, stop.get_token());
      ADD_FAILURE() << "authorization succeeded";
    } catch (const oauth::AuthorizationError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(c.message)) << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    const auto statuses = join_browsers();
    if (c.browser) {
      EXPECT_EQ(statuses, std::vector<int>{0}) << "redirect delivered";
    }
    EXPECT_FALSE(fs::exists(params.store_dir)) << "nothing written";
  }
}

TEST_F(TokenCacheTest, RedirectPortMovesTheListener) {
  start();
  ASSERT_NE(redirect_port_, REDIRECT_PORT);
  ASSERT_EQ(params.redirect_port, redirect_port_);
  // While the authorization waits, the listener answers on both loopback addresses; requests
  // for other paths (a browser asks for /favicon.ico) are refused and do not end the flow.
  std::map<int, std::string> statuses;
  on_open_ = [&](const std::string&) {
    for (int family : {AF_INET, AF_INET6})
      statuses[family] = http_get_status(family, redirect_port_, "/favicon.ico");
  };
  use_browser(std::vector<std::string>{});
  params.get_token(ALICE);
  EXPECT_EQ(join_browsers(), std::vector<int>{0});
  EXPECT_EQ(query_value(urls().at(0), "redirect_uri"),
            "http://localhost:" + std::to_string(redirect_port_) + "/");
  EXPECT_EQ(statuses[AF_INET], "HTTP/1.1 404 Not Found");
  EXPECT_EQ(statuses[AF_INET6], "HTTP/1.1 404 Not Found");
  EXPECT_TRUE(fs::exists(params.get_token_file(ALICE)));
}

TEST_F(TokenCacheTest, LoginHintOnlyWhenAsked) {
  start();
  struct Case {
    bool argument;
    std::optional<bool> setting;  // absent: no tray controller
    bool hint;
  };
  const std::vector<Case> cases = {
      {false, std::nullopt, false},
      {true, std::nullopt, true},
      {false, true, true},
      {false, false, false},
  };
  ProxyParent parent;
  use_browser(std::vector<std::string>{});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(i);
    params.store_dir = temp_ / ("case-" + std::to_string(i));
    params.parent = c.setting ? &parent : nullptr;
    ParentSettings settings;
    settings.login_hint = c.setting.value_or(false);
    parent.set_settings(settings);
    params.get_token(BOB, c.argument);
    EXPECT_EQ(join_browsers(), std::vector<int>{0});
    EXPECT_EQ(query_value(urls().back(), "login_hint"),
              c.hint ? std::optional(BOB) : std::nullopt);
  }
}

TEST_F(TokenCacheTest, AuthorizesThroughTheHeadlessBrowser) {
  start();
  use_browser(std::vector<std::string>{"--browser"});
  const std::string token = params.get_token(ALICE);
  EXPECT_EQ(join_browsers(), std::vector<int>{0});
  EXPECT_EQ(token_file(ALICE)["token"], token);
}

}  // namespace
