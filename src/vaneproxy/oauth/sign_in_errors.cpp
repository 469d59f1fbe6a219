#include "vaneproxy/oauth/sign_in_errors.hpp"

#include "vaneproxy/config/params.hpp"

namespace vaneproxy::oauth {

namespace {

struct Explanation {
  std::string_view code;
  std::string_view sentence;
};

// Microsoft's numbers (Microsoft Entra authentication and authorization error codes), the more
// specific before the general: a refused consent at the redirect carries both an AADSTS number
// and access_denied.
constexpr Explanation MICROSOFT_EXPLANATIONS[] = {
    {"AADSTS50020",
     "Microsoft refused your account because it is not in the organization's directory that the app "
     "registration belongs to: sign in with an account of that organization, or let the registration accept "
     "accounts of any organization and personal Microsoft accounts."},
    {"AADSTS65001",
     "Microsoft refused the sign-in because nobody has consented to the permissions the app asks for: sign "
     "in again and accept them, or, where your organization leaves that to administrators, ask an "
     "administrator to grant consent for the app."},
    {"AADSTS700016",
     "Microsoft did not find the app's client ID in the directory it was asked in: check that the client ID "
     "in the settings is the Application (client) ID of the app registration, and that the registration "
     "accepts your kind of account."},
    {"AADSTS700082", "Microsoft ended the sign-in because it went unused for 90 days: sign in again."},
    {"AADSTS70043",
     "Microsoft ended the sign-in because your organization requires a new sign-in after a set time "
     "(Conditional Access sign-in frequency): sign in again."},
    {"AADSTS50173",
     "Microsoft revoked the sign-in, for example because your password was changed or reset: sign in again."},
    {"AADSTS50076",
     "Your organization now requires multi-factor authentication for this account: sign in again and "
     "complete the extra verification."},
    {"AADSTS7000215",
     "Microsoft refused the client secret: enter the secret's Value (not its Secret ID) from Certificates & "
     "secrets of the app registration, or create a new secret there."},
    {"AADSTS7000222",
     "The client secret of the app registration has expired: create a new one under Certificates & secrets "
     "and enter its Value in the settings."},
};

constexpr std::string_view GOOGLE_TESTING =
    "Google no longer accepts the sign-in, which is seven days old: Google ends the sign-ins of a project "
    "whose OAuth app is in Testing after seven days, so sign in again, and publish the app in the Google "
    "Cloud console to stop this.";
constexpr std::string_view GOOGLE_REFUSED =
    "Google no longer accepts the sign-in, because it was revoked, your password was changed or it went "
    "unused for six months: sign in again.";
constexpr std::string_view CONSENT_REFUSED =
    "The permissions Mailvane asks for were refused on the provider's consent page: sign in again and allow "
    "them all, or Mailvane cannot reach your mail.";

// Google's description of an invalid_grant, which provider_text prefers to the error code.
constexpr std::string_view GOOGLE_INVALID_GRANT = "Token has been expired or revoked";

// Google's refresh tokens of a project in Testing die seven days after the grant; a day either
// way allows for when the token was last saved and when the refresh was tried.
constexpr std::chrono::hours TESTING_LIFETIME_LOW{6 * 24};
constexpr std::chrono::hours TESTING_LIFETIME_HIGH{8 * 24};

bool is_word_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Whether `word` stands in `text` as a whole word: AADSTS50020 is not in "AADSTS500201", nor
// access_denied in "no_access_denied".
bool holds_word(std::string_view text, std::string_view word) {
  for (auto at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    const auto end = at + word.size();
    if ((at == 0 || !is_word_char(text[at - 1])) && (end == text.size() || !is_word_char(text[end])))
      return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> explain_sign_in_error(std::string_view provider_text, int mode,
                                                 std::optional<std::chrono::hours> refresh_token_age) {
  for (const auto& e : MICROSOFT_EXPLANATIONS)
    if (holds_word(provider_text, e.code)) return std::string(e.sentence);
  if (mode == DEFAULT_MODE && (holds_word(provider_text, "invalid_grant") ||
                               provider_text.find(GOOGLE_INVALID_GRANT) != std::string_view::npos)) {
    const bool testing_lifetime = refresh_token_age && *refresh_token_age >= TESTING_LIFETIME_LOW &&
                                  *refresh_token_age <= TESTING_LIFETIME_HIGH;
    return std::string(testing_lifetime ? GOOGLE_TESTING : GOOGLE_REFUSED);
  }
  if (holds_word(provider_text, "access_denied")) return std::string(CONSENT_REFUSED);
  return std::nullopt;
}

}  // namespace vaneproxy::oauth
