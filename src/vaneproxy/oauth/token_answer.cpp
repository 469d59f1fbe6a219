/*
 * Turns the raw answer of a token endpoint into a Grant, or into the text and code of a refusal.
 * Each public function parses the body afresh through parse_object, so they share no state and can
 * be called in any order. A member that is missing or of the wrong type reads as absent; only a
 * missing access token or a status outside 2xx costs the whole grant.
 */
#include "vaneproxy/oauth/token_answer.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "vaneproxy/oauth/encoding.hpp"

namespace vaneproxy::oauth {

namespace {

nlohmann::json parse_object(const std::string& body) {
  // With exceptions turned off, malformed text yields a discarded value, which is no object and so
  // becomes an empty one: callers look up keys without checking first.
  auto json = nlohmann::json::parse(body, nullptr, false);
  return json.is_object() ? json : nlohmann::json::object();
}

// The longest lifetime of an access token that an answer can give.
constexpr std::chrono::seconds LONGEST_LIFETIME = std::chrono::years(100);

std::optional<Clock::time_point> expiry_from(const nlohmann::json& response, Clock::time_point now) {
  auto it = response.find("expires_in");
  if (it == response.end()) return std::nullopt;
  double seconds = 0;
  if (it->is_number()) {
    seconds = it->get<double>();
  } else if (it->is_string()) {
    try {
      // stoll throws both for text that does not start with a number and for one too large for
      // long long; either way the expiry stays unknown.
      seconds = static_cast<double>(std::stoll(it->get<std::string>()));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  // The clock reaches only a few hundred years: a longer lifetime counts as the longest.
  const auto longest = static_cast<double>(LONGEST_LIFETIME.count());
  // The clamp comes before the cast, as converting a double that long long cannot hold is
  // undefined. 1e300 becomes 3155695200 seconds (100 years), 3599.9 is cut to 3599, and a negative
  // lifetime gives an expiry before `now`.
  return now + std::chrono::seconds(static_cast<long long>(std::clamp(seconds, -longest, longest)));
}

// The claims of a JSON Web Token (header.payload.signature); an empty object when it is not one.
nlohmann::json token_claims(const std::string& jwt) {
  const auto first = jwt.find('.');
  // A missing first dot is passed on as npos, so the one check below covers both. In "a.b.c" the
  // dots are at 1 and 3, and the payload is the 1 character from 2.
  const auto second = first == std::string::npos ? first : jwt.find('.', first + 1);
  if (second == std::string::npos) return nlohmann::json::object();
  auto payload = base64url_decode(std::string_view(jwt).substr(first + 1, second - first - 1));
  return payload ? parse_object(*payload) : nlohmann::json::object();
}

std::optional<std::string> mailbox_from(const nlohmann::json& response) {
  auto id_token = response.find("id_token");
  if (id_token == response.end() || !id_token->is_string()) return std::nullopt;
  const auto claims = token_claims(id_token->get_ref<const std::string&>());
  if (auto email = claims.find("email"); email != claims.end() && email->is_string()) return *email;
  // Some providers name the account only by its user name, which is an address where the account
  // is a mailbox.
  if (auto name = claims.find("preferred_username");
      name != claims.end() && name->is_string() &&
      name->get_ref<const std::string&>().find('@') != std::string::npos)
    return *name;
  return std::nullopt;
}

}  // namespace

std::optional<Grant> read_grant(const HttpAnswer& answer, Clock::time_point now) {
  auto response = parse_object(answer.body);
  auto access = response.find("access_token");
  // Integer division accepts 200 to 299. The test against end() must stay ahead of is_string(),
  // which dereferences the iterator.
  if (answer.status / 100 != 2 || access == response.end() || !access->is_string()) return std::nullopt;
  Grant grant{access->get<std::string>(), expiry_from(response, now), std::nullopt, std::nullopt,
              mailbox_from(response)};
  if (auto r = response.find("refresh_token"); r != response.end() && r->is_string())
    grant.refresh_token = r->get<std::string>();
  if (auto s = response.find("scope"); s != response.end() && s->is_string())
    grant.scopes = split_blanks(s->get<std::string>());
  return grant;
}

std::string provider_text(const HttpAnswer& answer) {
  auto json = parse_object(answer.body);
  for (const char* key : {"error_description", "error"}) {
    auto it = json.find(key);
    // An empty description falls through to the error code, and an empty code to the status line.
    if (it != json.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) return *it;
  }
  if (!answer.status_line.empty()) return answer.status_line;
  return "HTTP status " + std::to_string(answer.status);
}

std::string error_code(const HttpAnswer& answer) {
  auto json = parse_object(answer.body);
  auto it = json.find("error");
  return it != json.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace vaneproxy::oauth
