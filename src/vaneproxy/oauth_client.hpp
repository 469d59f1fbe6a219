// OAuth 2.0 client for installed applications: the authorization-code flow with PKCE, the
// user's browser and a loopback redirect listener (RFC 6749, RFC 7636, RFC 8252), and the
// refresh of stored credentials. HTTPS to the token endpoint goes through libcurl.
//
// Nothing here writes a token, code, secret or verifier to the log.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vaneproxy::oauth {

using Clock = std::chrono::system_clock;

// A token counts as expired this long before its real end, so that it cannot run out between
// the check and the provider's login.
inline constexpr std::chrono::seconds EXPIRY_MARGIN{180};

// The interactive authorization gives up after this long without a usable redirect.
inline constexpr std::chrono::seconds AUTHORIZATION_TIME_LIMIT{300};

struct Credentials {
  std::string token;
  std::optional<std::string> refresh_token;
  std::optional<Clock::time_point> expiry;  // absent: never expires
  std::vector<std::string> scopes;          // as asked for when the token was granted
  std::string token_uri;
  std::string client_id;
  std::string client_secret;

  bool expired(Clock::time_point now = Clock::now()) const;
  bool valid(Clock::time_point now = Clock::now()) const;
};

// A failed refresh. Its message is the provider's own text: the error_description of the
// answer, else its error code, else the HTTP status line (or the transfer error when no
// answer came).
class RefreshError : public std::runtime_error {
 public:
  explicit RefreshError(std::string provider_message)
      : std::runtime_error(provider_message), provider_message_(std::move(provider_message)) {}
  const std::string& provider_message() const { return provider_message_; }

 private:
  std::string provider_message_;
};

// A failed interactive authorization or code exchange (refused consent, time limit, stop
// request, listener port taken, token endpoint error, changed scopes).
class AuthorizationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Opens the authorization URL for the user; false when no browser could be started.
using BrowserOpener = std::function<bool(const std::string& url)>;

// $BROWSER (a colon-separated list of commands, "%s" standing for the URL), else the
// platform's URL opener. Started directly, never through a shell, and without any toolkit, so
// that the token thread of a connection may call it as well as the GUI.
bool open_default_browser(const std::string& url);

// The opener that authorizations use from now on; an empty function restores the default.
void set_browser_opener(BrowserOpener opener);

// Knobs that tests turn; the program never changes them.
struct TestSeams {
  std::chrono::milliseconds authorization_time_limit = AUTHORIZATION_TIME_LIMIT;
};
TestSeams& test_seams();

// An installed-application flow for one client configuration document (its "installed" object
// gives the client identity and the endpoints) and one list of scopes.
class InstalledAppFlow {
 public:
  InstalledAppFlow(const nlohmann::json& client_config, std::vector<std::string> scopes);

  // Listens on 127.0.0.1 and ::1 at `port`, opens the browser at the authorization page,
  // waits for the redirect, exchanges the code. Ends with AuthorizationError when the user
  // refuses, after the time limit, or when `stop` is requested.
  Credentials run_local_server(int port, const std::optional<std::string>& login_hint,
                               std::stop_token stop);

 private:
  std::string authorization_url(const std::string& redirect_uri, const std::string& state,
                                const std::string& code_challenge,
                                const std::optional<std::string>& login_hint) const;

  std::string client_id_;
  std::string client_secret_;
  std::string auth_uri_;
  std::string token_uri_;
  std::vector<std::string> scopes_;
};

// The pure parts of the exchanges, apart from their I/O so that any bytes can be put to them.

// The parameters of a redirect's query string, decoded ("+" is a blank there). The first value
// of each parameter counts; a repeated parameter does not override it.
std::map<std::string, std::string> parse_query(std::string_view query);

// What the token endpoint answered.
struct HttpAnswer {
  long status = 0;
  std::string status_line;
  std::string body;
};

// The answer's body when it is a JSON object; an empty object otherwise.
nlohmann::json parse_object(const std::string& body);

// The provider's own words for a failed request.
std::string provider_text(const HttpAnswer& answer);

// Takes the access token, its expiry and a new refresh token (when one is sent) from a token
// endpoint's answer. False, with `credentials` untouched, when the answer grants no token.
bool take_grant(const HttpAnswer& answer, const nlohmann::json& response, Clock::time_point now,
                Credentials& credentials);

// Gets a new access token with the refresh token of `credentials` and updates them in place
// (access token, expiry, and the refresh token when the provider rotates it).
// Throws RefreshError.
void refresh(Credentials& credentials, std::stop_token stop);

}  // namespace vaneproxy::oauth
