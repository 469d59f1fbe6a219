#include "vaneproxy/oauth/token_cache.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>

#include "vaneproxy/config/params.hpp"
#include "vaneproxy/config/parent.hpp"
#include "vaneproxy/log/error_line.hpp"
#include "vaneproxy/oauth/client.hpp"
#include "vaneproxy/oauth/sign_in_errors.hpp"
#include "vaneproxy/oauth/token_file.hpp"
#include "vaneproxy/platform/private_file.hpp"
#include "vaneproxy/platform/utf8_path.hpp"

namespace vaneproxy {

namespace {

namespace fs = std::filesystem;
using oauth::Clock;
using oauth::Credentials;

constexpr const char* TOKEN_FILE_PREFIX = "token-";
constexpr const char* TOKEN_FILE_EXTENSION = ".json";
// The real client identity never reaches the file; it is put back from the parameters on read.
constexpr const char* HIDDEN = "*";
constexpr const char* OFFLINE_ACCESS = "offline_access";

// Names that one file system takes for the same file are one account: the key is the token
// file's path folded to lower case. On other file systems two users may then share a flight now
// and then, which only makes one wait for the other.
std::string account_key(const fs::path& file) {
  std::string key = file.lexically_normal().string();
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return key;
}

// Why `user` has to sign in again, in words, from the provider's answer to a refresh.
std::string sign_in_reason(const std::string& user, const std::string& provider_text, int mode,
                           std::optional<std::chrono::hours> refresh_token_age) {
  const std::optional<std::string> sentence = oauth::explain_sign_in_error(provider_text, mode, refresh_token_age);
  return "For " + user + ": " +
         sentence.value_or("the provider no longer accepts the sign-in (" + provider_text + "): sign in again.");
}

std::runtime_error bad_form(const fs::path& file) {
  return std::runtime_error("Token file " + file.string() + " is not in the expected form");
}

// ISO 8601 in UTC, whole seconds: 2024-05-01T12:34:56Z
std::string format_utc(Clock::time_point t) {
  using namespace std::chrono;
  auto day = floor<days>(t);
  year_month_day date{day};
  hh_mm_ss time{floor<seconds>(t - day)};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", int(date.year()),
                unsigned(date.month()), unsigned(date.day()), int(time.hours().count()),
                int(time.minutes().count()), int(time.seconds().count()));
  return text;
}

// Accepts the form written above, with optional fractions of a second and "+00:00" for "Z".
std::optional<Clock::time_point> parse_utc(const std::string& text) {
  using namespace std::chrono;
  int y, mo, d, h, mi, s, used = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &used) != 6)
    return std::nullopt;
  std::string_view rest = std::string_view(text).substr(static_cast<std::size_t>(used));
  if (rest.starts_with('.')) {
    rest.remove_prefix(1);
    while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') rest.remove_prefix(1);
  }
  if (!(rest.empty() || rest == "Z" || rest == "+00:00")) return std::nullopt;
  // The clock counts nanoseconds since 1970 and so reaches only the years 1678 to 2261: this
  // program never writes an expiry outside them.
  if (y < 1678 || y > 2261) return std::nullopt;
  year_month_day date{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!date.ok() || h > 23 || mi > 59 || s > 60 || h < 0 || mi < 0 || s < 0) return std::nullopt;
  return sys_days(date) + hours(h) + minutes(mi) + seconds(s);
}

Credentials read_token_file(const fs::path& file, const nlohmann::json& client_config) {
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof())
    throw std::runtime_error("Cannot read token file " + file.string());
  return decode_token_file(text, file, client_config);
}

void save(const fs::path& file, const Credentials& credentials, int mode) {
  try {
    create_private_dirs(file.parent_path());
    replace_private_file(file, encode_token_file(credentials, mode));
  } catch (const std::system_error& e) {
    throw std::runtime_error("Cannot write token file " + file.string() + ": " + e.what());
  }
}

}  // namespace

Credentials decode_token_file(std::string_view text, const fs::path& file,
                              const nlohmann::json& client_config) {
  // The parser's own message would quote the file's bytes, which may hold a token.
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) throw bad_form(file);

  auto optional_text = [&](const char* key) -> std::optional<std::string> {
    auto it = json.find(key);
    if (it == json.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw bad_form(file);
    return it->get<std::string>();
  };
  Credentials credentials;
  credentials.token = optional_text("token").value_or("");
  credentials.refresh_token = optional_text("refresh_token");
  // A file without a token endpoint refreshes at the one that the configuration names now.
  credentials.token_uri = optional_text("token_uri").value_or(
      client_config.value(nlohmann::json::json_pointer("/installed/token_uri"), std::string{}));
  for (auto [key, time] : {std::pair{"expiry", &credentials.expiry},
                            std::pair{"refresh_token_issued", &credentials.refresh_token_issued}}) {
    if (auto text = optional_text(key)) {
      *time = parse_utc(*text);
      if (!*time) throw bad_form(file);
    }
  }
  if (auto scopes = json.find("scopes"); scopes != json.end() && !scopes->is_null()) {
    if (!scopes->is_array()) throw bad_form(file);
    for (const auto& scope : *scopes) {
      if (!scope.is_string()) throw bad_form(file);
      credentials.scopes.push_back(scope.get<std::string>());
    }
  }
  return credentials;
}

std::string encode_token_file(const Credentials& credentials, int mode) {
  std::vector<std::string> scopes = credentials.scopes;
  if (mode == MS_MODE) std::erase(scopes, OFFLINE_ACCESS);
  nlohmann::json json = {
      {"token", credentials.token},
      {"token_uri", credentials.token_uri},
      {"client_id", HIDDEN},
      {"client_secret", HIDDEN},
      {"scopes", scopes},
  };
  if (credentials.refresh_token) json["refresh_token"] = *credentials.refresh_token;
  if (credentials.expiry) json["expiry"] = format_utc(*credentials.expiry);
  if (credentials.refresh_token_issued)
    json["refresh_token_issued"] = format_utc(*credentials.refresh_token_issued);
  return json.dump(2) + "\n";
}

void remove_interrupted_saves(const fs::path& store_dir, const std::vector<std::string>& other_files) {
  remove_stale_temporaries(store_dir, [&](std::string_view name) {
    return (name.starts_with(TOKEN_FILE_PREFIX) && name.ends_with(TOKEN_FILE_EXTENSION)) ||
           std::find(other_files.begin(), other_files.end(), name) != other_files.end();
  });
}

std::filesystem::path Params::get_token_file(const std::string& user) const {
  // The user name comes from the mail client: it must not leave the store folder. A NUL byte
  // would cut the name short at the system call.
  if (user.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
    throw std::invalid_argument("Invalid email");
#ifdef _WIN32
  // A colon would name a stream of another file ("token-a" with the stream "b@x.json").
  if (user.find(':') != std::string::npos) throw std::invalid_argument("Invalid email");
#endif
  return store_dir / utf8_path(TOKEN_FILE_PREFIX + user + TOKEN_FILE_EXTENSION);
}


// TokenFlight

std::uint64_t TokenFlight::on_done(Done done) {
  std::unique_lock lock(mutex_);
  if (outcome_) {
    const TokenOutcome outcome = *outcome_;
    lock.unlock();
    done(outcome);
    return 0;
  }
  waits_.emplace(++next_wait_, std::move(done));
  return next_wait_;
}

bool TokenFlight::withdraw(std::uint64_t wait) {
  std::lock_guard lock(mutex_);
  return waits_.erase(wait) > 0;
}

void TokenFlight::finish(TokenOutcome outcome) {
  std::map<std::uint64_t, Done> waits;
  {
    std::lock_guard lock(mutex_);
    if (outcome_) return;
    outcome_ = outcome;
    waits.swap(waits_);
  }
  for (auto& [id, done] : waits) done(outcome);
}

std::size_t TokenFlight::waiting() const {
  std::lock_guard lock(mutex_);
  return waits_.size();
}

// TokenCache

TokenCache::TokenCache() = default;

TokenCache::~TokenCache() {
  {
    std::lock_guard lock(mutex_);
    for (auto& [key, account] : accounts_)
      if (account.flight) account.flight->stop.request_stop();
  }
  {
    std::lock_guard lock(pool_mutex_);
    closing_ = true;
  }
  pool_wake_.notify_all();
  threads_.clear();  // joins them; each ends once the queue is empty
}

std::optional<std::string> TokenCache::fresh_token(const Params& parameters, const std::string& user) {
  const std::string key = account_key(parameters.get_token_file(user));
  std::lock_guard lock(mutex_);
  auto it = accounts_.find(key);
  if (it == accounts_.end()) return std::nullopt;
  const Account& account = it->second;
  if (!account.credentials || !account.credentials->valid() || account.credentials->token == account.refused_token)
    return std::nullopt;
  return account.credentials->token;
}

std::shared_ptr<TokenFlight> TokenCache::flight(std::shared_ptr<const Params> parameters, const std::string& user,
                                                TokenRequest request, bool login_hint) {
  const std::string key = account_key(parameters->get_token_file(user));
  auto flight = std::make_shared<TokenFlight>();
  {
    std::lock_guard lock(mutex_);
    Account& account = accounts_[key];
    if (account.flight) return account.flight;
    account.flight = flight;
  }
  auto job = [this, parameters, user, key, request, login_hint, flight] {
    TokenOutcome outcome;
    try {
      outcome.token = resolve(*parameters, user, key, request, login_hint, flight->stop.get_token());
    } catch (...) {
      outcome.error = std::current_exception();
    }
    {
      std::lock_guard lock(mutex_);
      accounts_[key].flight.reset();
    }
    flight->finish(std::move(outcome));
  };
  try {
    enqueue(std::move(job));
  } catch (const std::exception& e) {
    {
      std::lock_guard lock(mutex_);
      accounts_[key].flight.reset();
    }
    flight->finish({{}, std::make_exception_ptr(std::runtime_error(std::string("No thread for the token request: ") + e.what()))});
  }
  return flight;
}

std::string TokenCache::get_token(std::shared_ptr<const Params> parameters, const std::string& user,
                                  TokenRequest request, bool login_hint, std::stop_token stop) {
  if (request != TokenRequest::user)
    if (auto token = fresh_token(*parameters, user)) return *token;
  auto flight = this->flight(std::move(parameters), user, request, login_hint);
  std::mutex mutex;
  std::condition_variable_any arrived;
  std::optional<TokenOutcome> outcome;
  const auto wait = flight->on_done([&](const TokenOutcome& o) {
    // Notified under the lock: once the waiter sees the outcome it returns, and `arrived` is gone.
    std::lock_guard lock(mutex);
    outcome = o;
    arrived.notify_all();
  });
  std::unique_lock lock(mutex);
  if (!arrived.wait(lock, stop, [&] { return outcome.has_value(); })) {
    if (request == TokenRequest::user && flight->waiting() == 1) {
      // The user gave up a sign-in that nobody else waits for: it ends, and so that its
      // listener is closed when this returns, its end is awaited (a moment).
      flight->stop.request_stop();
      arrived.wait(lock, [&] { return outcome.has_value(); });
      throw oauth::AuthorizationError("Authorization cancelled");
    }
    // Left before the outcome came: unless it is being delivered right now, it never will be.
    if (flight->withdraw(wait)) throw oauth::AuthorizationError("Authorization cancelled");
    arrived.wait(lock, [&] { return outcome.has_value(); });
  }
  if (outcome->error) std::rethrow_exception(outcome->error);
  return outcome->token;
}

void TokenCache::refused(const Params& parameters, const std::string& user, const std::string& token) {
  const std::string key = account_key(parameters.get_token_file(user));
  std::lock_guard lock(mutex_);
  accounts_[key].refused_token = token;
}

void TokenCache::store(const Params& parameters, const std::string& user, const Credentials& credentials) {
  const fs::path file = parameters.get_token_file(user);
  save(file, credentials, parameters.mode);
  remember(account_key(file), credentials);
  tell(user, std::nullopt);
}

void TokenCache::forget(const Params& parameters, const std::string& user) {
  const std::string key = account_key(parameters.get_token_file(user));
  std::lock_guard lock(mutex_);
  Account& account = accounts_[key];
  account.credentials.reset();
  account.sign_in_failed_at.reset();
  account.sign_in_failure = nullptr;
}

void TokenCache::stop_unwaited() {
  std::lock_guard lock(mutex_);
  for (auto& [key, account] : accounts_)
    if (account.flight && account.flight->waiting() == 0) account.flight->stop.request_stop();
}

void TokenCache::set_sign_in_listener(SignInListener listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

std::size_t TokenCache::waiting(const Params& parameters, const std::string& user) {
  const std::string key = account_key(parameters.get_token_file(user));
  std::lock_guard lock(mutex_);
  auto it = accounts_.find(key);
  return it != accounts_.end() && it->second.flight ? it->second.flight->waiting() : 0;
}

std::string TokenCache::resolve(const Params& parameters, const std::string& user, const std::string& key,
                                TokenRequest request, bool login_hint, std::stop_token stop) {
  if (stop.stop_requested()) throw oauth::AuthorizationError("Authorization cancelled");
  const fs::path file = parameters.get_token_file(user);
  std::optional<Credentials> credentials;
  if (fs::exists(file)) {
    credentials = read_token_file(file, parameters.client_config);
    credentials->client_id = parameters.client_id;
    credentials->client_secret = parameters.client_secret;
  }
  std::string refused_token, dead_refresh_token;
  {
    std::lock_guard lock(mutex_);
    const Account& account = accounts_[key];
    refused_token = account.refused_token;
    dead_refresh_token = account.dead_refresh_token;
  }
  // Another program (vaneproxy --authorize, say) may have written a new token since.
  const bool refused = credentials && credentials->token == refused_token;
  if (credentials && credentials->valid() && !refused) {
    remember(key, *credentials);
    return credentials->token;
  }
  // The built-in client configuration carries no registration of its own.
  if (parameters.client_id.empty())
    throw std::runtime_error(
        "No OAuth client ID: enter a client ID and secret in the settings, or choose a client "
        "configuration file");

  if (credentials && credentials->refresh_token && *credentials->refresh_token != dead_refresh_token &&
      (credentials->expired() || refused)) {
    try {
      oauth::refresh(*credentials, stop);
    } catch (const oauth::RefreshError& e) {
      if (!e.grant_ended()) throw;
      {
        std::lock_guard lock(mutex_);
        accounts_[key].dead_refresh_token = *credentials->refresh_token;
      }
      std::optional<std::chrono::hours> age;
      if (credentials->refresh_token_issued)
        age = std::chrono::floor<std::chrono::hours>(Clock::now() - *credentials->refresh_token_issued);
      const std::string reason =
          sign_in_reason(user, e.code() + ": " + e.provider_message(), parameters.mode, age);
      tell(user, reason);
      throw SignInNeeded(reason);
    }
    save(file, *credentials, parameters.mode);
    remember(key, *credentials);
    return credentials->token;
  }
  if (request == TokenRequest::after_refusal) {
    // Only a sign-in can tell a token taken back from a refusal of the moment (the provider's
    // own trouble): the token stays in use until the user signs in again.
    {
      std::lock_guard lock(mutex_);
      accounts_[key].refused_token.clear();
    }
    const std::string reason = "The provider refused the token of " + user +
                               ", and there is no refresh token to get another: sign in again";
    tell(user, reason);
    throw SignInNeeded(reason);
  }
  const Credentials granted = sign_in(parameters, user, key, request, login_hint, stop);
  save(file, granted, parameters.mode);
  remember(key, granted);
  tell(user, std::nullopt);
  return granted.token;
}

Credentials TokenCache::sign_in(const Params& parameters, const std::string& user, const std::string& key,
                                TokenRequest request, bool login_hint, std::stop_token stop) {
  using namespace std::chrono;
  if (request != TokenRequest::user) {
    std::lock_guard lock(mutex_);
    const Account& account = accounts_[key];
    if (account.sign_in_failed_at && steady_clock::now() < *account.sign_in_failed_at + SIGN_IN_PAUSE)
      std::rethrow_exception(account.sign_in_failure);
  }
  // One browser sign-in at a time: they share the redirect port, and the user signs in to one
  // account after the other anyway.
  {
    std::unique_lock lock(mutex_);
    if (!browser_free_.wait(lock, stop, [&] { return !browser_busy_; }))
      throw oauth::AuthorizationError("Authorization cancelled");
    browser_busy_ = true;
  }
  struct BrowserTurn {
    TokenCache& cache;
    ~BrowserTurn() {
      {
        std::lock_guard lock(cache.mutex_);
        cache.browser_busy_ = false;
      }
      cache.browser_free_.notify_all();
    }
  } turn{*this};
  try {
    oauth::InstalledAppFlow flow(parameters.client_config, parameters.scopes);
    const bool hint = login_hint || (parameters.parent && parameters.parent->settings()->login_hint);
    return flow.run_local_server(parameters.redirect_port, user, hint, parameters.authorization_time_limit, stop);
  } catch (const oauth::AuthorizationError&) {
    // A sign-in that the program itself ended (a stop) is no reason to pause.
    if (!stop.stop_requested()) {
      std::lock_guard lock(mutex_);
      Account& account = accounts_[key];
      account.sign_in_failed_at = steady_clock::now();
      account.sign_in_failure = std::current_exception();
    }
    throw;
  }
}

void TokenCache::remember(const std::string& key, const Credentials& credentials) {
  std::lock_guard lock(mutex_);
  Account& account = accounts_[key];
  account.credentials = credentials;
  if (credentials.token != account.refused_token) account.refused_token.clear();
  if (credentials.refresh_token != account.dead_refresh_token) account.dead_refresh_token.clear();
  account.sign_in_failed_at.reset();
  account.sign_in_failure = nullptr;
}

void TokenCache::tell(const std::string& user, const std::optional<std::string>& reason) {
  if (reason) print_error(SignInNeeded(*reason));
  SignInListener listener;
  {
    std::lock_guard lock(mutex_);
    listener = listener_;
  }
  if (listener) listener(user, reason);
}

void TokenCache::enqueue(std::function<void()> job) {
  std::lock_guard lock(pool_mutex_);
  if (closing_) throw std::runtime_error("the program is ending");
  jobs_.push_back(std::move(job));
  if (jobs_.size() > idle_threads_ && threads_.size() < TOKEN_THREADS) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // With a thread of the pool running, the job waits for it; with none, nothing would run it.
      if (threads_.empty()) {
        jobs_.pop_back();
        throw;
      }
    }
  }
  pool_wake_.notify_one();
}

void TokenCache::work() {
  std::unique_lock lock(pool_mutex_);
  for (;;) {
    ++idle_threads_;
    pool_wake_.wait(lock, [&] { return closing_ || !jobs_.empty(); });
    --idle_threads_;
    if (jobs_.empty()) return;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.erase(jobs_.begin());
    lock.unlock();
    job();
    lock.lock();
  }
}

}  // namespace vaneproxy
