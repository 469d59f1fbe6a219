// What a token endpoint answered (RFC 6749, section 5), read without any I/O.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vaneproxy::oauth {

using Clock = std::chrono::system_clock;

struct HttpAnswer {
  long status = 0;
  std::string status_line;
  std::string body;
};

// What a successful answer grants.
struct Grant {
  std::string access_token;
  std::optional<Clock::time_point> expiry;         // absent: no "expires_in" that can be read
  std::optional<std::string> refresh_token;        // absent: keep the one there is
  std::optional<std::vector<std::string>> scopes;  // absent: the answer names none
  // The mailbox whose token this is, as the answer's ID token names it (OpenID Connect): its
  // "email" claim, else a "preferred_username" that holds "@". Absent: the answer does not say.
  std::optional<std::string> mailbox;
};

// The grant of a 2xx answer whose JSON body holds an access token; nothing otherwise. The ID token
// is read without checking its signature: the answer comes straight from the token endpoint over
// TLS, which OpenID Connect lets stand in for the signature in the code flow.
std::optional<Grant> read_grant(const HttpAnswer& answer, Clock::time_point now);

// The provider's own words for a failed request: the error_description of the answer, else its
// error code, else the HTTP status line.
std::string provider_text(const HttpAnswer& answer);

// The error code of a failed request ("invalid_grant"), empty when the answer names none.
std::string error_code(const HttpAnswer& answer);

}  // namespace vaneproxy::oauth
