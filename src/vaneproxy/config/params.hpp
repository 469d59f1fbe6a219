// Proxy parameters: the client configuration document, the provider's servers, the scopes and
// the values that the program hands over; also the token cache's operations.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "vaneproxy/config/options.hpp"

namespace vaneproxy {

class ProxyParent;
struct ParentSettings;

inline constexpr const char* LOCAL_HOST = "127.0.0.1";
inline constexpr const char* REMOTE_POP_HOST = "pop.gmail.com";
inline constexpr int REMOTE_POP_PORT = 995;
inline constexpr const char* REMOTE_SMTP_HOST = "smtp.gmail.com";
inline constexpr int REMOTE_SMTP_PORT = 465;
// The IMAP server follows the provider: the Outlook scopes choose Outlook's.
inline constexpr const char* REMOTE_IMAP_HOST = "imap.gmail.com";
inline constexpr const char* MS_REMOTE_IMAP_HOST = "outlook.office365.com";
inline constexpr int REMOTE_IMAP_PORT = 993;
inline constexpr int REDIRECT_PORT = 8080;
// The interactive authorization gives up after this long without a usable redirect.
inline constexpr std::chrono::seconds AUTHORIZATION_TIME_LIMIT{300};
inline constexpr std::array<const char*, 1> SCOPES = {"https://mail.google.com/"};
inline constexpr const char* OUTLOOK_SCOPE_PREFIX = "https://outlook.office.com/";
inline constexpr int MS_MODE = 1;
inline constexpr int DEFAULT_MODE = 0;

// The built-in client configuration document, Base64.
extern const char* const CLIENT_SECRET_DATA;

// When on, a token response that grants other scopes than asked for is accepted.
extern std::atomic<bool> scope_relaxation;

// How long one step of a connection may take on either side: a whole line (however its bytes
// trickle in), a write, a TLS handshake. Short while the login goes on; after it long enough for
// a person between two commands.
struct TimeLimits {
  std::chrono::steady_clock::duration login = std::chrono::seconds(60);
  std::chrono::steady_clock::duration idle = std::chrono::minutes(10);
  // An IMAP client in IDLE is silent, and so is its server, until mail comes: RFC 2177 has the
  // client renew it within 29 minutes.
  std::chrono::steady_clock::duration imap_idle = std::chrono::minutes(31);
};

class Params {
 public:
  explicit Params(std::optional<std::string> path = std::nullopt);

  ProxyParent* parent = nullptr;
  std::filesystem::path store_dir;
  std::optional<std::string> email;  // UTF-8 bytes
  std::optional<std::string> ip_addr;
  int mode = DEFAULT_MODE;
  std::optional<std::string> path;
  nlohmann::json client_config;
  std::string client_id;
  std::string client_secret;
  std::vector<std::string> scopes;
  std::string remote_pop_host;
  int remote_pop_port = REMOTE_POP_PORT;
  std::string remote_smtp_host;
  int remote_smtp_port = REMOTE_SMTP_PORT;
  std::string remote_imap_host;
  int remote_imap_port = REMOTE_IMAP_PORT;
  int redirect_port = REDIRECT_PORT;
  TimeLimits time_limits;
  // How long an interactive authorization waits for the browser's redirect.
  std::chrono::milliseconds authorization_time_limit = AUTHORIZATION_TIME_LIMIT;

  // Reads the client configuration (`path`, else the built-in one) and what follows from it;
  // `identity`'s client_id and client_secret, where set, replace the configuration's own.
  void reset(const ParentSettings* identity = nullptr);
  std::string info() const;

  // The token file of `user` in the store folder (see TokenCache). Throws std::invalid_argument
  // for a name that would leave the folder.
  std::filesystem::path get_token_file(const std::string& user) const;
};

// Removes from `store_dir` the temporary files that saves of token files, and of the files named
// in `other_files` (which the program also writes there), left behind when the process was
// killed halfway (see remove_stale_temporaries). Called at start, before anything is saved there.
// Throws std::system_error.
void remove_interrupted_saves(const std::filesystem::path& store_dir,
                              const std::vector<std::string>& other_files);

std::pair<std::string, int> parse_hostport(const std::string& s, int default_port);
std::string get_ip();

// The process-wide objects.
extern Args args;
extern Params params;

// What the exchanges read: an immutable copy of `params`, replaced whole. The program edits
// `params` on one thread (start-up, an apply of the settings) and then publishes it; each
// connection and each token request takes one snapshot when it starts, so an apply never
// changes, or races with, what a running exchange reads.
void publish_params();
// Publishes `params` first when nothing has been published yet.
std::shared_ptr<const Params> params_snapshot();

}  // namespace vaneproxy
