/*
 * Gets OAuth credentials through the authorization code flow with PKCE and later renews them with
 * the refresh token. run_local_server makes the state and verifier of one authorization, sends the
 * user to the browser and waits for the redirect. answer_redirect checks that redirect, trades its
 * code through exchange_code and leaves either credentials or a failure in the shared Pending,
 * which run_local_server then returns or throws. Both a first grant and a renewal end in
 * take_grant, so tokens and expiry are stored by one set of rules.
 */
#include "vaneproxy/oauth/client.hpp"

#include <openssl/rand.h>

#include <set>

#include "vaneproxy/config/params.hpp"
#include "vaneproxy/log/output.hpp"
#include "vaneproxy/oauth/encoding.hpp"
#include "vaneproxy/oauth/http.hpp"
#include "vaneproxy/oauth/redirect.hpp"
#include "vaneproxy/proto/addresses.hpp"

namespace vaneproxy::oauth {

namespace {

// `bytes` random bytes from the system's generator, URL-safe.
std::string random_urlsafe(std::size_t bytes) {
  std::string buffer(bytes, '\0');
  // RAND_bytes returns 1 only on success; 0 and -1 both mean failure. Without this check the
  // buffer's initial zeros could be encoded and used as a predictable state or verifier.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(buffer.data()), static_cast<int>(buffer.size())) != 1)
    throw AuthorizationError("No random numbers for the authorization");
  return base64url(buffer);
}

// Puts what the token endpoint granted into `credentials`; a refresh token stays when the
// provider sends no new one.
void take_grant(const Grant& grant, Credentials& credentials) {
  credentials.token = grant.access_token;
  // Overwritten even when the grant names no expiry: the old token's time must not be applied to
  // the new one.
  credentials.expiry = grant.expiry;
  // A provider that sends the same refresh token again does not renew its issue time; only a
  // different token gets a new one.
  if (grant.refresh_token && grant.refresh_token != credentials.refresh_token) {
    credentials.refresh_token = grant.refresh_token;
    credentials.refresh_token_issued = Clock::now();
  }
}

}  // namespace

// A missing key and a value that is not a string fail alike, but an empty string passes: a client
// without a secret still needs "client_secret": "" in its configuration.
std::string installed_text(const nlohmann::json& installed, const char* key) {
  auto it = installed.find(key);
  if (it == installed.end() || !it->is_string())
    throw AuthorizationError(std::string("Client configuration lacks \"") + key + "\"");
  return it->get<std::string>();
}

// For example, access_denied with the description "User cancelled" gives "Authorization refused:
// access_denied (User cancelled)"; any other code begins with "Authorization failed: ".
std::string refusal_text(const std::string& error, const std::string& description) {
  std::string text =
      (error == "access_denied" ? "Authorization refused: " : "Authorization failed: ") + error;
  if (!description.empty()) text += " (" + description + ")";
  return text;
}

Credentials accept_grant(const HttpAnswer& answer, Credentials asked, const std::string& user) {
  auto grant = read_grant(answer, Clock::now());
  if (!grant) throw AuthorizationError("Token request failed: " + provider_text(answer));
  // Compared as sets, so order and repeats do not matter: "a b" equals "b a", while a scope too
  // few or too many is an error. An answer that lists no scopes passes. With scope_relaxation a
  // difference is accepted, and the credentials keep the scopes asked for, not those granted.
  if (grant->scopes && !scope_relaxation &&
      std::set(grant->scopes->begin(), grant->scopes->end()) !=
          std::set(asked.scopes.begin(), asked.scopes.end()))
    throw AuthorizationError("Scope has changed from \"" + join(asked.scopes, " ") + "\" to \"" +
                             join(*grant->scopes, " ") + "\".");
  // Whoever signs in at the browser decides whose mailbox the token opens: a token of another
  // mailbox must not be kept under this user's name.
  if (grant->mailbox && user.find('@') != std::string::npos &&
      lower_ascii(*grant->mailbox) != lower_ascii(user))
    throw AuthorizationError("The provider issued a token for " + *grant->mailbox + ", not for " + user +
                             ": sign in as " + user + ".");
  // Reached only after the checks above, so a rejected grant never gets into credentials that a
  // caller could keep.
  take_grant(*grant, asked);
  return asked;
}

bool Credentials::expired(Clock::time_point now) const {
  // A token counts as expired from EXPIRY_MARGIN before its real end, that moment included, so
  // that it does not run out while a request is using it. Without a known expiry it is never taken
  // as expired.
  return expiry && now >= *expiry - EXPIRY_MARGIN;
}

bool Credentials::valid(Clock::time_point now) const {
  return !token.empty() && !expired(now);
}

InstalledAppFlow::InstalledAppFlow(const nlohmann::json& client_config, std::vector<std::string> scopes)
    : scopes_(std::move(scopes)) {
  // find gives end() on JSON that is not an object too, so a configuration that is an array or a
  // string gets this same error.
  auto installed = client_config.find("installed");
  if (installed == client_config.end() || !installed->is_object())
    throw AuthorizationError("Client configuration has no \"installed\" object");
  client_id_ = installed_text(*installed, "client_id");
  client_secret_ = installed_text(*installed, "client_secret");
  auth_uri_ = installed_text(*installed, "auth_uri");
  token_uri_ = installed_text(*installed, "token_uri");
}

std::string InstalledAppFlow::authorization_url(const std::string& redirect_uri, const std::string& state,
                                                const std::string& code_challenge,
                                                const std::optional<std::string>& login_hint) const {
  std::vector<std::pair<std::string, std::string>> query = {
      {"response_type", "code"},
      {"client_id", client_id_},
      {"redirect_uri", redirect_uri},
      {"scope", join(scopes_, " ")},
      {"state", state},
      {"code_challenge", code_challenge},
      {"code_challenge_method", "S256"},
      // Google issues a refresh token only with this; other providers ignore it.
      {"access_type", "offline"},
  };
  if (login_hint) query.emplace_back("login_hint", *login_hint);
  // An auth_uri that already has a query is continued: "/auth?x=1" gets "&response_type=code...",
  // a plain "/auth" gets "?response_type=code...".
  return auth_uri_ + (auth_uri_.find('?') == std::string::npos ? '?' : '&') + form_encode(query);
}

// One authorization in progress: what its redirect must carry, and what came of it so far.
struct InstalledAppFlow::Pending {
  std::string user;
  std::string redirect_uri;
  // Made afresh with each Pending, so neither value serves two authorizations. The state goes out
  // in the authorization address and must come back; the verifier stays here until exchange_code
  // sends it, and only its challenge is shown before that.
  std::string state = random_urlsafe(32);
  std::string verifier = random_urlsafe(48);
  bool wrong_state_seen = false;
  std::optional<Credentials> credentials;
  std::optional<AuthorizationError> failure;
};

Credentials InstalledAppFlow::exchange_code(const std::string& code, const Pending& pending,
                                            const std::stop_token& stop) const {
  HttpAnswer answer;
  try {
    answer = post_form(token_uri_,
                       {{"grant_type", "authorization_code"},
                        {"code", code},
                        {"redirect_uri", pending.redirect_uri},
                        {"client_id", client_id_},
                        {"client_secret", client_secret_},
                        {"code_verifier", pending.verifier}},
                       stop);
  } catch (const TransferError& e) {
    // answer_redirect catches AuthorizationError only: a network failure has to become one to be
    // shown in the browser and kept as the failure.
    throw AuthorizationError(e.what());
  }
  Credentials asked;
  asked.scopes = scopes_;
  asked.token_uri = token_uri_;
  asked.client_id = client_id_;
  asked.client_secret = client_secret_;
  // The token in `asked` is still empty here; accept_grant fills it once the answer has passed its
  // checks.
  return accept_grant(answer, std::move(asked), pending.user);
}

Credentials InstalledAppFlow::run_local_server(int port, const std::string& user, bool login_hint,
                                               std::chrono::milliseconds time_limit, std::stop_token stop) {
  RedirectListener listener(port);
  Pending pending;
  pending.user = user;
  const std::string origin = "http://localhost:" + std::to_string(port);
  // The token request must repeat this exact text, trailing slash included, since the provider
  // compares it with the one in the authorization address.
  pending.redirect_uri = origin + "/";
  const std::string url =
      authorization_url(pending.redirect_uri, pending.state, pkce_challenge(pending.verifier),
                        login_hint ? std::optional(user) : std::nullopt);
  // The browser's command line, and this line in the log, get the start page: the authorization
  // address carries the state, with which another account could end or take over this
  // authorization.
  const std::string start_page = origin + std::string(START_PATH);
  // A browser that did not start is no failure: the user can open the printed page while the
  // listener waits. After a stop request nobody needs the line.
  if (!current_browser_opener()(start_page, stop) && !stop.stop_requested())
    print_line("Please open this address in your browser to authorize Mailvane: " + start_page);

  // Holds references to `pending` and `stop`, so it must not be used after this call returns.
  auto handle = [&](const Query& query) { return answer_redirect(query, pending, stop); };
  switch (listener.serve(time_limit, stop, url, handle)) {
    case WaitEnd::answered:
      // Each reply that ends the wait has set either the failure or the credentials before it, so
      // the dereference below finds a value. A new ending reply in answer_redirect must do the
      // same.
      if (pending.failure) throw *pending.failure;
      return *pending.credentials;
    case WaitEnd::stopped:
      throw AuthorizationError("Authorization cancelled");
    case WaitEnd::time_limit:
      break;
  }
  // Whole seconds, rounded down: a limit of 1500 ms is reported as 1.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time_limit).count();
  throw AuthorizationError(
      "Authorization not completed within " + std::to_string(seconds) + " seconds" +
      (pending.wrong_state_seen ? " (a redirect with a wrong or missing state was refused)" : ""));
}

RedirectReply InstalledAppFlow::answer_redirect(const Query& query, Pending& pending,
                                                const std::stop_token& stop) const {
  // Anything without our state may come from another web page or an old browser tab: it must
  // neither complete nor end this authorization.
  auto got_state = query.find("state");
  if (got_state == query.end() || got_state->second != pending.state) {
    pending.wrong_state_seen = true;
    return {{400, "Bad Request", "Unknown authorization",
             "This answer does not belong to the authorization that Mailvane is waiting for. Please start the "
             "authorization again from Mailvane."},
            false};
  }
  // Looked at before the code: a redirect that carries both counts as a refusal, and no token is
  // requested.
  if (auto error = query.find("error"); error != query.end()) {
    const auto description = query.find("error_description");
    const std::string message =
        refusal_text(error->second, description == query.end() ? std::string() : description->second);
    pending.failure.emplace(message);
    return {{200, "OK", "Authorization not completed", message + ". You may close this window."}, true};
  }
  auto code = query.find("code");
  if (code == query.end() || code->second.empty()) {
    pending.failure.emplace("Authorization failed: the redirect holds no authorization code");
    return {{400, "Bad Request", "Authorization failed", "The answer holds no authorization code."}, true};
  }
  try {
    // The exchange runs before the browser gets its reply, so the page can tell whether a token
    // was really granted.
    pending.credentials = exchange_code(code->second, pending, stop);
    return {{200, "OK", "Authorization complete", "Mailvane is now authorized. You may close this window."}, true};
  } catch (const AuthorizationError& e) {
    pending.failure = e;
    return {{200, "OK", "Authorization failed", e.what()}, true};
  }
}

// Changes `credentials` in place, and only once a grant has been read: after a RefreshError they
// still hold the earlier tokens.
void refresh(Credentials& credentials, std::stop_token stop) {
  if (!credentials.refresh_token) throw RefreshError("No refresh token");
  std::vector<std::pair<std::string, std::string>> fields = {
      {"grant_type", "refresh_token"},
      {"refresh_token", *credentials.refresh_token},
      {"client_id", credentials.client_id},
      {"client_secret", credentials.client_secret},
  };
  if (!credentials.scopes.empty()) fields.emplace_back("scope", join(credentials.scopes, " "));
  HttpAnswer answer;
  try {
    answer = post_form(credentials.token_uri, fields, stop);
  } catch (const TransferError& e) {
    throw RefreshError(e.what());
  }
  auto grant = read_grant(answer, Clock::now());
  // The provider's error code goes along, so that a caller can tell a refusal from the transfer
  // failure above, which has none.
  if (!grant) throw RefreshError(provider_text(answer), error_code(answer));
  take_grant(*grant, credentials);
}

}  // namespace vaneproxy::oauth
