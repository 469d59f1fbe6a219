// What the provider's refusal of a sign-in means for the user, in plain words. No I/O here.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vaneproxy::oauth {

// One sentence that tells the user what happened and what to do, for the provider's own words
// about a failed sign-in or token refresh (provider_text, or the redirect's "Authorization
// refused: access_denied (...)"); nothing for words it does not know. `mode` is DEFAULT_MODE or
// MS_MODE. Microsoft's AADSTS numbers count wherever they stand in the text and in either mode,
// as only Microsoft sends them; Google's invalid_grant counts in the default mode only, where
// `refresh_token_age` (the time since the refresh token was granted) tells a project left in
// Testing, whose refresh tokens last seven days, from the other causes.
std::optional<std::string> explain_sign_in_error(
    std::string_view provider_text, int mode,
    std::optional<std::chrono::hours> refresh_token_age = std::nullopt);

}  // namespace vaneproxy::oauth
