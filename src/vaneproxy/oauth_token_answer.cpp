/*
 * Turns the token endpoint's raw HTTP answer into either a grant or an error text. Both paths
 * parse the body leniently first, so malformed JSON ends as a missing field, not an exception.
 * Nothing is kept between calls.
 */
#include "oauth_token_answer.hpp"

#include <nlohmann/json.hpp>

#include "oauth_encoding.hpp"

namespace vaneproxy::oauth {

namespace {

nlohmann::json parse_object(const std::string& body) {
  // With exceptions off, a parse failure yields a discarded value, which fails the object test
  // below.
  auto json = nlohmann::json::parse(body, nullptr, false);
  return json.is_object() ? json : nlohmann::json::object();
}

std::optional<Clock::time_point> expiry_from(const nlohmann::json& response, Clock::time_point now) {
  auto it = response.find("expires_in");
  if (it == response.end()) return std::nullopt;
  long long seconds = 0;
  if (it->is_number()) {
    seconds = it->get<long long>();
  } else if (it->is_string()) {
    // A quoted lifetime such as "3599" counts too; text that is no number or exceeds long long
    // gives no expiry.
    try {
      seconds = std::stoll(it->get<std::string>());
    } catch (const std::exception&) {
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  return now + std::chrono::seconds(seconds);
}

}  // namespace

std::optional<Grant> read_grant(const HttpAnswer& answer, Clock::time_point now) {
  auto response = parse_object(answer.body);
  auto access = response.find("access_token");
  // Integer division keeps the status class: 400 / 100 is 4, so an error answer grants nothing
  // even with a token in its body.
  if (answer.status / 100 != 2 || access == response.end() || !access->is_string()) return std::nullopt;
  Grant grant{access->get<std::string>(), expiry_from(response, now), std::nullopt, std::nullopt};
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
    // Empty strings are passed over, so an empty error_description still lets "invalid_grant" in
    // error through.
    if (it != json.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) return *it;
  }
  if (!answer.status_line.empty()) return answer.status_line;
  return "HTTP status " + std::to_string(answer.status);
}

}  // namespace vaneproxy::oauth
