// The token cache and the OAuth client against the test OAuth server, with the harness's HTTP
// driver (once the headless browser) playing the user's browser, and another account of the
// machine at the loopback listener.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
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

#include "line_client.hpp"
#include "peers.hpp"
#include "test_ca.hpp"
#include "test_paths.hpp"
#include "vaneproxy/config/params.hpp"
#include "vaneproxy/config/parent.hpp"
#include "vaneproxy/log/output.hpp"
#include "vaneproxy/oauth/client.hpp"
#include "vaneproxy/oauth/encoding.hpp"
#include "vaneproxy/oauth/http.hpp"
#include "vaneproxy/oauth/redirect.hpp"
#include "vaneproxy/oauth/token_cache.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace vaneproxy;
using namespace std::chrono_literals;

const std::string ALICE = "alice@example.test";
const std::string BOB = "bob@example.test";
constexpr int NOBODY_ACCOUNT = 65534;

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

// Sends "GET <path>" to a loopback address and returns the whole answer, or "" when nothing
// listens there.
std::string http_get(int family, int port, const std::string& path) {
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
  return answer;
}

std::string status_line(const std::string& answer) {
  return answer.substr(0, answer.find("\r\n"));
}

// The value of an answer's header field `name`; "" without one.
std::string header_field(const std::string& answer, const std::string& name) {
  const std::string head = answer.substr(0, answer.find("\r\n\r\n") + 2);
  const auto at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  const auto start = at + name.size() + 4;
  return head.substr(start, head.find("\r\n", start) - start);
}

// A program of the test's making, its standard output on a pipe, with the environment of the
// test but for the variables in `changes` ("NAME=value"). Killed at the end of the test.
class Spawned {
 public:
  explicit Spawned(std::vector<std::string> words, std::vector<std::string> changes = {}) {
    std::vector<char*> argv, envp;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    for (auto& change : changes) envp.push_back(change.data());
    for (char** variable = environ; *variable; ++variable) {
      const std::string_view name(*variable, std::strcspn(*variable, "="));
      if (std::none_of(changes.begin(), changes.end(),
                       [&](const std::string& c) { return c.starts_with(std::string(name) + "="); }))
        envp.push_back(*variable);
    }
    envp.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
    if (spawned != 0) {
      ::close(out_);
      throw std::runtime_error("cannot start " + words[0]);
    }
  }
  ~Spawned() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(out_);
  }
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;

  // Reads standard output until it holds `text`; false when it ends or 20 seconds pass first.
  bool wait_for(std::string_view text) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (output_.find(text) == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd fd{out_, POLLIN, 0};
      char chunk[4096];
      ssize_t n = 0;
      if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) != 1 ||
          (n = ::read(out_, chunk, sizeof chunk)) <= 0)
        return false;
      output_.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
  }
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
};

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
    oauth::set_browser_opener([this, extra_args](const std::string& url, std::stop_token) {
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

  // A token as a login asks the program's cache for one, with the parameters as they are now.
  std::string get_token(const std::string& user, bool login_hint = false, std::stop_token stop = {}) {
    return tokens_->get_token(std::make_shared<const Params>(params), user, TokenRequest::login, login_hint, stop);
  }

  // What a new start of the program finds: the token files, nothing in memory.
  void restart_cache() { tokens_.emplace(); }

  nlohmann::json token_file(const std::string& user) {
    return nlohmann::json::parse(read_file(params.get_token_file(user)));
  }

  // The text of the user's token file; "" without one.
  std::string stored_text(const std::string& user) {
    const fs::path file = params.get_token_file(user);
    return fs::exists(file) ? read_file(file) : "";
  }

  // The address the browser is opened at.
  std::string start_page() const {
    return "http://localhost:" + std::to_string(redirect_port_) + std::string(oauth::START_PATH);
  }

  // The authorization address that the start page sends the browser to, while the authorization
  // waits.
  std::string authorization_url() const {
    return header_field(http_get(AF_INET, redirect_port_, std::string(oauth::START_PATH)), "Location");
  }

  // The command line of tests/clients/other_account_client.py as account 65534 at the redirect
  // port.
  std::vector<std::string> other_account(int connections, const std::optional<std::string>& target) const {
    std::vector<std::string> words = {
        "/usr/bin/python3", source_path("tests/clients/other_account_client.py"),
        std::to_string(NOBODY_ACCOUNT), std::to_string(redirect_port_), std::to_string(connections)};
    if (target) words.push_back(*target);
    return words;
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
  std::optional<TokenCache> tokens_{std::in_place};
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
    get_token("alice@example.test");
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
  std::string url;
  on_open_ = [&](const std::string&) { url = authorization_url(); };
  use_browser(std::vector<std::string>{});
  const std::string token = get_token(ALICE);
  EXPECT_EQ(join_browsers(), std::vector<int>{0});
  EXPECT_EQ(urls(), std::vector<std::string>{start_page()});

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
  EXPECT_EQ(get_token(ALICE), token);
  EXPECT_EQ(urls().size(), 1u);
  EXPECT_EQ(read_file(file), bytes);
  EXPECT_EQ(fs::last_write_time(file), written);
}

// A lifetime shorter than the early-expiry margin makes every token expired at once.
TEST_F(TokenCacheTest, ExpiredTokenIsRefreshedAndSaved) {
  static_assert(oauth::EXPIRY_MARGIN > 60s);
  start({.token_ttl = 60, .mail = false});
  use_browser(std::vector<std::string>{});
  const std::string first = get_token(ALICE);
  join_browsers();
  const auto before = token_file(ALICE);

  const std::string second = get_token(ALICE);
  EXPECT_NE(second, first);
  EXPECT_EQ(urls().size(), 1u) << "a refresh opens no browser";
  const auto after = token_file(ALICE);
  EXPECT_EQ(after["token"], second);
  EXPECT_EQ(after["refresh_token"], before["refresh_token"]);
  EXPECT_EQ(after["client_id"], "*");
  EXPECT_EQ(after["client_secret"], "*");
  EXPECT_GE(after["expiry"].get<std::string>(), before["expiry"].get<std::string>());
}

// A refresh that fails keeps the token file as it is. When the provider has taken the refresh
// token back (invalid_grant), the user is told in words, and the next request signs in anew,
// whose token replaces the file; any other refusal carries the provider's text and changes
// nothing.
TEST_F(TokenCacheTest, FailedRefreshKeepsTheFileAndATakenBackOneLeadsToASignIn) {
  struct Case {
    const char* name;
    std::function<void(nlohmann::json& file)> spoil_file;
    std::function<void(nlohmann::json& installed)> spoil_client;
    bool taken_back;
    std::string text;  // in the error's message
  };
  const std::vector<Case> cases = {
      {"refresh token taken back", [](nlohmann::json& file) { file["refresh_token"] = "not-a-refresh-token"; },
       {}, true, "For " + ALICE + ": Google no longer accepts the sign-in"},
      {"client refused", {}, [](nlohmann::json& installed) { installed["client_secret"] = "wrong"; }, false,
       "invalid_client"},
  };
  start({.token_ttl = 60, .mail = false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart_cache();
    configure();
    fs::remove_all(params.store_dir);
    const std::size_t opened = urls().size();
    std::vector<std::pair<std::string, std::optional<std::string>>> told;
    tokens_->set_sign_in_listener([&](const std::string& user, const std::optional<std::string>& reason) {
      std::lock_guard lock(mutex_);
      told.emplace_back(user, reason);
    });
    use_browser(std::vector<std::string>{});
    get_token(ALICE);
    join_browsers();
    auto json = token_file(ALICE);
    if (c.spoil_file) c.spoil_file(json);
    const fs::path file = params.get_token_file(ALICE);
    std::ofstream(file) << json.dump();
    if (c.spoil_client) configure(c.spoil_client);
    const std::string bytes = read_file(file);

    try {
      get_token(ALICE);
      ADD_FAILURE() << "a token from a failed refresh";
    } catch (const SignInNeeded& e) {
      EXPECT_TRUE(c.taken_back);
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    } catch (const oauth::RefreshError& e) {
      EXPECT_FALSE(c.taken_back);
      EXPECT_EQ(e.code(), c.text);
    }
    EXPECT_EQ(urls().size(), opened + 1) << "a failed refresh opens no browser";
    EXPECT_EQ(read_file(file), bytes);
    if (c.taken_back) {
      ASSERT_EQ(told.size(), 2u);
      EXPECT_EQ(told[1].first, ALICE);
      EXPECT_TRUE(told[1].second && told[1].second->starts_with(c.text));
      // The next request signs in.
      const std::string token = get_token(ALICE);
      EXPECT_EQ(join_browsers(), std::vector<int>{0});
      EXPECT_EQ(urls().size(), opened + 2);
      EXPECT_EQ(token_file(ALICE)["token"], token);
      EXPECT_NE(token_file(ALICE)["refresh_token"], "not-a-refresh-token");
      ASSERT_EQ(told.size(), 3u);
      EXPECT_EQ(told[2], std::make_pair(ALICE, std::optional<std::string>()));
    }
    tokens_->set_sign_in_listener(nullptr);
  }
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
    restart_cache();  // each case as a new start of the program
    configure([&](nlohmann::json& installed) { installed["_scopes"] = c.scopes; });
    ASSERT_EQ(params.mode, c.mode);
    get_token(ALICE);
    join_browsers();
    EXPECT_EQ(token_file(ALICE)["scopes"], nlohmann::json(c.stored));
    EXPECT_EQ(params.scopes, c.scopes) << "the parameters keep their scopes";
    fs::remove(params.get_token_file(ALICE));
  }
}

// Requests for one account while its sign-in is in flight join it: one browser, one outcome. A
// sign-in that nobody completed fails all of them and is not started again by a login for a
// while, so that a mail client that polls does not open page after page; the user's own request
// starts one at once.
TEST_F(TokenCacheTest, OneSignInForAllThatWaitAndNoneRightAfterOneFailed) {
  start();
  params.authorization_time_limit = 2s;
  use_browser(std::nullopt);  // nobody answers
  std::vector<std::string> failures(2);
  std::vector<std::thread> logins;
  for (auto& failure : failures)
    logins.emplace_back([&] {
      try {
        get_token(ALICE);
      } catch (const oauth::AuthorizationError& e) {
        failure = e.what();
      }
    });
  for (auto& login : logins) login.join();
  EXPECT_EQ(urls().size(), 1u) << "one browser for both";
  EXPECT_TRUE(failures[0].starts_with("Authorization not completed within 2 seconds")) << failures[0];
  EXPECT_EQ(failures[1], failures[0]);

  const auto asked = std::chrono::steady_clock::now();
  try {
    get_token(ALICE);
    ADD_FAILURE() << "a token without a sign-in";
  } catch (const oauth::AuthorizationError& e) {
    EXPECT_EQ(std::string(e.what()), failures[0]);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  EXPECT_EQ(urls().size(), 1u) << "no new browser for a login right after";

  join_browsers();
  use_browser(std::vector<std::string>{});
  const std::string token =
      tokens_->get_token(std::make_shared<const Params>(params), ALICE, TokenRequest::user);
  EXPECT_EQ(join_browsers(), std::vector<int>{0});
  EXPECT_EQ(token_file(ALICE)["token"], token);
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
    restart_cache();  // each case as a new start of the program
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
      get_token(ALICE, false, stop.get_token());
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
  // While the authorization waits, the listener answers on both loopback addresses: its start
  // page sends the browser on, requests for other paths (a browser asks for /favicon.ico) are
  // refused; neither ends the flow.
  std::map<int, std::string> favicons, starts;
  on_open_ = [&](const std::string&) {
    for (int family : {AF_INET, AF_INET6}) {
      favicons[family] = status_line(http_get(family, redirect_port_, "/favicon.ico"));
      starts[family] = http_get(family, redirect_port_, std::string(oauth::START_PATH));
    }
  };
  use_browser(std::vector<std::string>{});
  get_token(ALICE);
  EXPECT_EQ(join_browsers(), std::vector<int>{0});
  EXPECT_EQ(urls().at(0), "http://localhost:" + std::to_string(redirect_port_) + "/start");
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family);
    EXPECT_EQ(favicons[family], "HTTP/1.1 404 Not Found");
    EXPECT_EQ(status_line(starts[family]), "HTTP/1.1 302 Found");
    EXPECT_EQ(query_value(header_field(starts[family], "Location"), "redirect_uri"),
              "http://localhost:" + std::to_string(redirect_port_) + "/");
  }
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
  std::string url;
  on_open_ = [&](const std::string&) { url = authorization_url(); };
  use_browser(std::vector<std::string>{});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(i);
    params.store_dir = temp_ / ("case-" + std::to_string(i));
    params.parent = c.setting ? &parent : nullptr;
    ParentSettings settings;
    settings.login_hint = c.setting.value_or(false);
    parent.set_settings(settings);
    get_token(BOB, c.argument);
    EXPECT_EQ(join_browsers(), std::vector<int>{0});
    EXPECT_EQ(query_value(url, "login_hint"), c.hint ? std::optional(BOB) : std::nullopt);
  }
}

// The browser's command line, which every account of the machine may read, holds the start page,
// not the authorization address with its state and code challenge; the browser follows it.
TEST_F(TokenCacheTest, AuthorizesThroughTheHeadlessBrowser) {
  start();
  use_browser(std::vector<std::string>{"--browser"});
  const std::string token = get_token(ALICE);
  EXPECT_EQ(join_browsers(), std::vector<int>{0});
  EXPECT_EQ(token_file(ALICE)["token"], token);
  ASSERT_EQ(urls().size(), 1u);
  EXPECT_EQ(urls()[0].find("state="), std::string::npos) << urls()[0];
  EXPECT_EQ(urls()[0].find("code_challenge"), std::string::npos) << urls()[0];
}

// Another account of the machine gets nothing from the listener: neither the start page (the
// authorization address with its state), nor an answer to a redirect of its own making (it could
// end the user's authorization with a text of its choosing), nor a connection slot to hold. The
// user's browser completes the authorization all the same.
TEST_F(TokenCacheTest, AnotherAccountIsShutOutOfTheListener) {
  ASSERT_EQ(::geteuid(), 0u) << "switching to another account needs root";
  start();
  params.authorization_time_limit = 20s;
  struct Case {
    const char* name;
    int connections;
    std::function<std::optional<std::string>()> target;  // what each connection asks for
    bool held;  // the connections stay open while the browser signs in
  };
  const std::vector<Case> cases = {
      {"the start page", 1, [] { return std::string(oauth::START_PATH); }, false},
      {"a refusal with the right state", 1,
       [&] {
         return "/?state=" + oauth::url_encode(query_value(authorization_url(), "state").value_or("")) +
                "&error=access_denied&error_description=forged";
       },
       false},
      {"idle connections beyond every slot", 20, [] { return std::nullopt; }, true},
  };
  for (const auto& c : cases) {
    restart_cache();  // each case as a new start of the program
    SCOPED_TRACE(c.name);
    std::optional<Spawned> intruder;
    on_open_ = [&](const std::string&) {
      intruder.emplace(other_account(c.connections, c.target()));
      ASSERT_TRUE(intruder->wait_for(c.held ? "open\n" : "]\n")) << intruder->output();
    };
    use_browser(std::vector<std::string>{});
    std::string token;
    EXPECT_NO_THROW(token = get_token(ALICE));
    EXPECT_EQ(join_browsers(), std::vector<int>{0});
    ASSERT_TRUE(intruder && intruder->wait_for("]\n")) << (intruder ? intruder->output() : "not started");
    const auto seen = nlohmann::json::parse(intruder->output().substr(intruder->output().find('[')));
    const nlohmann::json closed_unanswered = {{"received", ""}, {"closed", true}};
    EXPECT_EQ(seen, nlohmann::json(std::vector(c.connections, closed_unanswered)));
    EXPECT_TRUE(fs::exists(params.get_token_file(ALICE)) && token_file(ALICE)["token"] == token)
        << "the user's token saved";
    fs::remove_all(params.store_dir);
  }
}

// Whoever signs in at the browser decides whose token the provider issues. Where its ID token
// names the mailbox, a token for another one than asked for is refused and never saved.
TEST_F(TokenCacheTest, TokenOfAnotherMailboxIsRefused) {
  start();
  struct Case {
    const char* name;
    std::string identity_scopes;  // the ID token's claims come with these
    std::string asked_for;
    std::string signed_in;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"address of another mailbox", "email", ALICE, BOB, true},
      {"user name of another mailbox", "profile", ALICE, BOB, true},
      {"the same mailbox in other letter case", "email", "Alice@Example.TEST", ALICE, false},
  };
  for (const auto& c : cases) {
    restart_cache();  // each case as a new start of the program
    SCOPED_TRACE(c.name);
    configure([&](nlohmann::json& installed) {
      installed["_scopes"] = {installed["_scopes"][0], "openid", c.identity_scopes};
    });
    use_browser(std::vector<std::string>{"--user", c.signed_in});
    try {
      get_token(c.asked_for);
      EXPECT_FALSE(c.refused) << "token accepted";
    } catch (const oauth::AuthorizationError& e) {
      EXPECT_TRUE(c.refused) << e.what();
      EXPECT_NE(std::string(e.what()).find("for " + c.signed_in + ", not for " + c.asked_for),
                std::string::npos)
          << e.what();
    }
    EXPECT_EQ(join_browsers(), std::vector<int>{0}) << "redirect delivered";
    EXPECT_EQ(fs::exists(params.get_token_file(c.asked_for)), !c.refused);
    fs::remove_all(params.store_dir);
  }
}

// A token endpoint that answers without end fails the one request that met it, before the answer
// takes more than its bound of memory; the next request at the real endpoint succeeds.
TEST_F(TokenCacheTest, EndlessTokenAnswerFailsThatRequestOnly) {
  start({.token_ttl = 60, .mail = false});
  use_browser(std::vector<std::string>{});
  get_token(ALICE);
  join_browsers();
  const fs::path alice_file = params.get_token_file(ALICE);
  const std::string alice_bytes = read_file(alice_file);
  const std::string limit_error = "Token endpoint: answer larger than 1 MiB";
  static_assert(oauth::TOKEN_ANSWER_SIZE_LIMIT == 1024 * 1024);

  struct Case {
    const char* name;
    std::string user;
    // Points the request at `endless`, the token endpoint without end.
    std::function<void(const std::string& endless)> aim;
    bool refresh;
  };
  const std::vector<Case> cases = {
      {"refresh", ALICE,
       [&](const std::string& endless) {
         auto json = nlohmann::json::parse(alice_bytes);
         json["token_uri"] = endless;
         std::ofstream(alice_file) << json.dump();
       },
       true},
      {"authorization", BOB,
       [&](const std::string& endless) {
         configure([&](nlohmann::json& installed) { installed["token_uri"] = endless; });
       },
       false},
  };
  for (const auto& c : cases) {
    restart_cache();  // each case as a new start of the program
    SCOPED_TRACE(c.name);
    Spawned endless({"/usr/bin/python3", source_path("tests/peers/endless_answer.py"),
                     peers_->info()["state_dir"].get<std::string>(), "1"});
    ASSERT_TRUE(endless.wait_for("}\n")) << endless.output();
    const int port = nlohmann::json::parse(endless.output())["port"];
    c.aim("https://127.0.0.1:" + std::to_string(port) + "/token");
    const std::string before = stored_text(c.user);

    const auto started = std::chrono::steady_clock::now();
    try {
      get_token(c.user);
      ADD_FAILURE() << "a token from an endless answer";
    } catch (const oauth::RefreshError& e) {
      EXPECT_TRUE(c.refresh);
      EXPECT_EQ(e.provider_message(), limit_error);
    } catch (const oauth::AuthorizationError& e) {
      EXPECT_FALSE(c.refresh);
      EXPECT_EQ(std::string(e.what()), limit_error);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    join_browsers();
    EXPECT_EQ(stored_text(c.user), before) << "nothing written";
  }

  // The same requests at the real endpoint, after a new start: the failed sign-in would
  // otherwise hold back a login's sign-ins for a while.
  std::ofstream(alice_file) << alice_bytes;
  configure();
  restart_cache();
  EXPECT_NE(get_token(ALICE), nlohmann::json::parse(alice_bytes)["token"]);
  EXPECT_NO_THROW(get_token(BOB));
  EXPECT_EQ(join_browsers(), std::vector<int>{0});
}

// Without a browser the log names the start page: the authorization address would put the state
// and the code challenge into the log.
TEST_F(TokenCacheTest, WithoutABrowserTheLogNamesTheStartPage) {
  start();
  const std::string prompt = "Please open this address in your browser to authorize Mailvane: ";
  std::mutex mutex;
  std::condition_variable printed_more;
  std::string printed;
  struct RestoreOutput {
    std::shared_ptr<const OutputTarget> earlier;
    ~RestoreOutput() { exchange_output(earlier); }
  } restore{exchange_output(std::make_shared<const OutputTarget>([&](std::string_view piece) {
    std::lock_guard lock(mutex);
    printed += piece;
    printed_more.notify_all();
  }))};
  oauth::set_browser_opener([](const std::string&, std::stop_token) { return false; });
  int status = -1;
  // The user reads the line and opens the address.
  std::jthread person([&] {
    std::unique_lock lock(mutex);
    if (!printed_more.wait_for(lock, 20s, [&] { return printed.ends_with("\n"); })) return;
    const std::string address = printed.substr(prompt.size(), printed.size() - prompt.size() - 1);
    lock.unlock();
    status = peers_->authorize(address);
  });
  const std::string token = get_token(ALICE);
  person.join();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(token_file(ALICE)["token"], token);
  std::lock_guard lock(mutex);
  EXPECT_EQ(printed, prompt + start_page() + "\n");
}

// A save killed between writing its temporary file and renaming it leaves a copy of the token or
// of the settings (with the client secret) behind. The next start removes such copies, and only
// them.
TEST(StoreFolder, StartRemovesWhatInterruptedSavesLeftBehind) {
  TempDir home;
  const fs::path store = home.path / ".local/share/Mailvane";
  fs::create_directories(store);
  struct Case {
    std::string name;
    bool folder;
    bool stays;
  };
  const std::vector<Case> cases = {
      {"token-alice@example.test.json.Ab12Cd", false, false},
      {"token-.json.000000", false, false},
      {"mailvane_ini.json.x9Y8z7", false, false},
      {"token-alice@example.test.json", false, true},
      {"token-alice@example.test.json.bak", false, true},
      {"token-alice@example.test.json.Ab12C-", false, true},
      {"token-alice@example.test.json.Ab12Cd7", false, true},
      {"token-alice@example.test.txt.Ab12Cd", false, true},
      {"notes.json.Ab12Cd", false, true},
      {"mailvane_ini.json.old.Ab12Cd", false, true},
      {"token-bob@example.test.json.Zz9Zz9", true, true},
  };
  for (const auto& c : cases) {
    if (c.folder)
      fs::create_directory(store / c.name);
    else
      std::ofstream(store / c.name) << "secret";
  }

  Spawned program({vaneproxy_program(), "-v", "--pop_port", "0", "--smtp_port", "0", "--imap_port", "0"},
                  {"HOME=" + home.path.string()});
  ASSERT_TRUE(program.wait_for("): pop\n")) << program.output();
  for (const auto& c : cases) EXPECT_EQ(fs::exists(store / c.name), c.stays) << c.name;
}

}  // namespace
