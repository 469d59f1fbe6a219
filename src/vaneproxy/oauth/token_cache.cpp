// The token cache: one token file per user name in the store folder, refreshed or authorized
// anew when its access token is no longer valid.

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
#include <set>
#include <stdexcept>

#include "vaneproxy/config/params.hpp"
#include "vaneproxy/config/parent.hpp"
#include "vaneproxy/oauth/client.hpp"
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

// Serialises the calls for one token file across threads: the read, the refresh or
// authorization, and the write of one call never interleave with another call's. Keys are
// folded to lower case so that names which one file system takes for the same file share a
// lock; on other file systems that only makes two users wait for each other now and then.
class FileLocks {
 public:
  void acquire(const std::string& key, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    if (!released_.wait(lock, stop, [&] { return !busy_.contains(key); }))
      throw oauth::AuthorizationError("Authorization cancelled");
    busy_.insert(key);
  }
  void release(const std::string& key) {
    {
      std::lock_guard lock(mutex_);
      busy_.erase(key);
    }
    released_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any released_;
  std::set<std::string> busy_;
};

FileLocks& file_locks() {
  static FileLocks locks;
  return locks;
}

class FileLock {
 public:
  FileLock(const fs::path& file, std::stop_token stop) : key_(file.lexically_normal().string()) {
    std::transform(key_.begin(), key_.end(), key_.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    file_locks().acquire(key_, stop);
  }
  ~FileLock() { file_locks().release(key_); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  std::string key_;
};

std::runtime_error bad_form(const fs::path& file) {
  return std::runtime_error("Token file " + file.string() + " is not in the expected form");
}

// ISO 8601 in UTC, whole seconds: 2024-05-01T12:34:56Z
std::string format_expiry(Clock::time_point t) {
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
std::optional<Clock::time_point> parse_expiry(const std::string& text) {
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
  if (auto expiry = optional_text("expiry")) {
    credentials.expiry = parse_expiry(*expiry);
    if (!credentials.expiry) throw bad_form(file);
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
  if (credentials.expiry) json["expiry"] = format_expiry(*credentials.expiry);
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

std::string Params::get_token(const std::string& user, bool login_hint, std::stop_token stop) const {
  const fs::path file = get_token_file(user);
  FileLock lock(file, stop);

  std::optional<Credentials> credentials;
  if (fs::exists(file)) {
    credentials = read_token_file(file, client_config);
    credentials->client_id = client_id;
    credentials->client_secret = client_secret;
    if (credentials->valid()) return credentials->token;
  }
  // The built-in client configuration carries no registration of its own.
  if (client_id.empty())
    throw std::runtime_error(
        "No OAuth client ID: enter a client ID and secret in the settings, or choose a client "
        "configuration file");
  if (credentials && credentials->expired() && credentials->refresh_token) {
    oauth::refresh(*credentials, stop);
  } else {
    oauth::InstalledAppFlow flow(client_config, scopes);
    bool hint = login_hint || (parent && parent->settings()->login_hint);
    credentials = flow.run_local_server(redirect_port, user, hint, authorization_time_limit, stop);
  }
  save(file, *credentials, mode);
  return credentials->token;
}

}  // namespace vaneproxy
