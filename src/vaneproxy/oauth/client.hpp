// OAuth 2.0 client for installed applications: the authorization-code flow with PKCE, the
// user's browser and a loopback redirect listener (RFC 6749, RFC 7636, RFC 8252), and the
// refresh of stored credentials. Its parts: oauth_encoding, oauth_token_answer, oauth_http (the
// token endpoint), oauth_redirect (the listener), oauth_browser.
//
// Nothing here writes a token, code, secret or verifier to the log.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "vaneproxy/oauth/browser.hpp"
#include "vaneproxy/oauth/redirect.hpp"
#include "vaneproxy/oauth/token_answer.hpp"

namespace vaneproxy::oauth {

// A token counts as expired this long before its real end, so that it cannot run out between
// the check and the provider's login, and because providers refuse tokens that are close to
// their end. A token of an hour then serves for 55 minutes.
inline constexpr std::chrono::seconds EXPIRY_MARGIN{300};

struct Credentials {
  std::string token;
  std::optional<std::string> refresh_token;
  std::optional<Clock::time_point> expiry;  // absent: never expires
  std::vector<std::string> scopes;          // as asked for when the token was granted
  // When the refresh token was granted, where known: a Google project in "Testing" has its
  // refresh tokens end after seven days, which only their age tells apart.
  std::optional<Clock::time_point> refresh_token_issued;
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
  explicit RefreshError(std::string provider_message, std::string code = {})
      : std::runtime_error(provider_message), provider_message_(std::move(provider_message)),
        code_(std::move(code)) {}
  const std::string& provider_message() const { return provider_message_; }
  // The answer's error code; empty when none came (a transfer error, say).
  const std::string& code() const { return code_; }
  // The provider no longer takes the refresh token (RFC 6749, section 5.2): only a new sign-in
  // helps, and trying again does not.
  bool grant_ended() const { return code_ == "invalid_grant"; }

 private:
  std::string provider_message_;
  std::string code_;
};

// A failed interactive authorization or code exchange (refused consent, time limit, stop
// request, listener port taken, token endpoint error, changed scopes, another mailbox's token).
class AuthorizationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text `key` of the "installed" object of a client configuration document. Throws
// AuthorizationError when it has none.
std::string installed_text(const nlohmann::json& installed, const char* key);

// What an interactive authorization ended with when the provider sent an error code and maybe a
// description: "Authorization refused: access_denied (description)" for a refusal, else
// "Authorization failed: " and the code.
std::string refusal_text(const std::string& error, const std::string& description);

// The credentials that the token endpoint's answer to an authorization grant gives `user`.
// `asked` names what the grant asked for: the scopes, the token endpoint and the client. Throws
// AuthorizationError when the answer grants no token, names other scopes than asked for (unless
// scope_relaxation), or names another mailbox than `user` (when an address) as the token's.
Credentials accept_grant(const HttpAnswer& answer, Credentials asked, const std::string& user);

// An installed-application flow for one client configuration document (its "installed" object
// gives the client identity and the endpoints) and one list of scopes.
class InstalledAppFlow {
 public:
  InstalledAppFlow(const nlohmann::json& client_config, std::vector<std::string> scopes);

  // Authorizes access to the mailbox of `user`: listens on 127.0.0.1 and ::1 at `port`, opens
  // the browser at the listener's start page, which sends it on to the authorization page (with
  // `user` as login hint when `login_hint`), waits for the redirect, exchanges the code. Ends
  // with AuthorizationError when the user refuses, after `time_limit`, when `stop` is requested,
  // and when the token endpoint names another mailbox than `user` (an address) as the token's.
  Credentials run_local_server(int port, const std::string& user, bool login_hint,
                               std::chrono::milliseconds time_limit, std::stop_token stop);

 private:
  struct Pending;

  std::string authorization_url(const std::string& redirect_uri, const std::string& state,
                                const std::string& code_challenge,
                                const std::optional<std::string>& login_hint) const;
  // Exchanges the authorization code of `pending` at the token endpoint. Throws
  // AuthorizationError.
  Credentials exchange_code(const std::string& code, const Pending& pending,
                            const std::stop_token& stop) const;
  // The browser's page for one redirect to the listener, and whether it ends the wait; the
  // outcome goes into `pending`.
  RedirectReply answer_redirect(const Query& query, Pending& pending, const std::stop_token& stop) const;

  std::string client_id_;
  std::string client_secret_;
  std::string auth_uri_;
  std::string token_uri_;
  std::vector<std::string> scopes_;
};

// Gets a new access token with the refresh token of `credentials` and updates them in place
// (access token, expiry, and the refresh token when the provider rotates it).
// Throws RefreshError.
void refresh(Credentials& credentials, std::stop_token stop);

}  // namespace vaneproxy::oauth
