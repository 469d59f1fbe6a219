/*
 * Signs a user in with a device code: run_device_flow works out the device endpoint from the
 * client configuration, posts the client identity and scopes there, hands the address and user
 * code to the caller's callback, then polls the token endpoint. The error text of each poll's
 * answer steers the loop: a pending or slow_down answer goes round again, anything else leaves it
 * through an exception or accept_grant. One deadline, fixed before the first poll, bounds the
 * waiting. The flow keeps its state in local variables.
 */
#include "vaneproxy/oauth/device.hpp"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <utility>

#include "vaneproxy/oauth/encoding.hpp"
#include "vaneproxy/oauth/http.hpp"

namespace vaneproxy::oauth {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr const char* DEVICE_GRANT_TYPE = "urn:ietf:params:oauth:grant-type:device_code";
// Microsoft's device endpoint sits beside its authorization endpoint.
constexpr std::string_view MICROSOFT_AUTHORIZE_PATH = "/oauth2/v2.0/authorize";
constexpr std::string_view MICROSOFT_DEVICE_PATH = "/oauth2/v2.0/devicecode";
// A provider's lifetime or interval counts as at most this long: the clocks' arithmetic must not
// overflow.
constexpr std::chrono::seconds LONGEST_SPAN = std::chrono::days(365);

using Fields = std::vector<std::pair<std::string, std::string>>;

// The text at `key` of a JSON object; "" when it holds none.
std::string text_field(const nlohmann::json& object, const char* key) {
  // On a value that is not an object, find returns end(), so an array or a null also reads as "".
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A positive whole number of seconds at `key`: a JSON number or, as some providers send it, a
// decimal text.
std::optional<std::chrono::seconds> positive_seconds(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  std::uint64_t seconds = 0;
  // The parser stores whole numbers from zero up as unsigned, so -5 and 1800.0 both fall through
  // to nullopt.
  if (it->is_number_unsigned()) {
    seconds = it->get<std::uint64_t>();
  } else if (it->is_string()) {
    const auto& text = it->get_ref<const std::string&>();
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // The whole text must be digits: "1800" passes, while "30s", "-5", "" and a number beyond 64
    // bits count as absent.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (seconds == 0) return std::nullopt;
  // The cap is applied while the value is still unsigned, since a huge one could turn negative as
  // a signed count. Anything above 31,536,000 seconds becomes exactly that.
  return std::chrono::seconds(std::min<std::uint64_t>(seconds, LONGEST_SPAN.count()));
}

nlohmann::json json_body(const HttpAnswer& answer) {
  // With exceptions switched off, a body that is not JSON parses to a discarded value, which is no
  // object either. Callers then see an empty object whose fields all read as absent.
  auto json = nlohmann::json::parse(answer.body, nullptr, false);
  return json.is_object() ? json : nlohmann::json::object();
}

HttpAnswer post(const std::string& url, const Fields& fields, const std::stop_token& stop) {
  try {
    return post_form(url, fields, stop);
  } catch (const TransferError& e) {
    // Callers of the flow expect AuthorizationError only, so a transfer failure is translated
    // here. The stop token tells a cancelled transfer from a broken one.
    throw AuthorizationError(stop.stop_requested() ? "Authorization cancelled" : e.what());
  }
}

}  // namespace

std::optional<std::string> device_authorization_uri(const nlohmann::json& client_config) {
  auto installed = client_config.find("installed");
  if (installed == client_config.end() || !installed->is_object()) return std::nullopt;
  if (auto uri = text_field(*installed, "device_authorization_uri"); !uri.empty()) return uri;
  const std::string auth_uri = text_field(*installed, "auth_uri");
  if (!auth_uri.ends_with(MICROSOFT_AUTHORIZE_PATH)) return std::nullopt;
  // Only the ending is swapped, so the tenant part stays: "/common/oauth2/v2.0/authorize" becomes
  // "/common/oauth2/v2.0/devicecode".
  return auth_uri.substr(0, auth_uri.size() - MICROSOFT_AUTHORIZE_PATH.size()) +
         std::string(MICROSOFT_DEVICE_PATH);
}

std::optional<DeviceCode> read_device_code(const HttpAnswer& answer) {
  // Integer division lets 200 to 299 through.
  if (answer.status / 100 != 2) return std::nullopt;
  const auto body = json_body(answer);
  DeviceCode code;
  code.device_code = text_field(body, "device_code");
  code.user_code = text_field(body, "user_code");
  code.verification_uri = text_field(body, "verification_uri");
  if (code.verification_uri.empty()) code.verification_uri = text_field(body, "verification_url");
  if (code.device_code.empty() || code.user_code.empty() || code.verification_uri.empty())
    return std::nullopt;
  code.expires_in = positive_seconds(body, "expires_in");
  code.interval = positive_seconds(body, "interval").value_or(DEFAULT_POLL_INTERVAL);
  return code;
}

Credentials run_device_flow(
    const nlohmann::json& client_config, const std::vector<std::string>& scopes, const std::string& user,
    std::chrono::milliseconds time_limit, std::stop_token stop,
    const std::function<void(const std::string& verification_uri, const std::string& user_code)>& tell) {
  // Taken before the device endpoint is asked, so the time that request needs counts against the
  // limit too.
  const auto started = SteadyClock::now();
  const auto endpoint = device_authorization_uri(client_config);
  if (!endpoint) throw AuthorizationError("The client configuration names no device authorization endpoint");
  // Cannot throw: an endpoint was found, so "installed" exists and is an object.
  const auto& installed = client_config.at("installed");
  Credentials asked;
  asked.scopes = scopes;
  asked.token_uri = installed_text(installed, "token_uri");
  asked.client_id = installed_text(installed, "client_id");
  // Public clients, as Microsoft registers them for this flow, have no secret.
  asked.client_secret = text_field(installed, "client_secret");
  Fields client = {{"client_id", asked.client_id}};
  if (!asked.client_secret.empty()) client.emplace_back("client_secret", asked.client_secret);

  Fields request = client;
  request.emplace_back("scope", join(scopes, " "));
  const HttpAnswer granted = post(*endpoint, request, stop);
  const auto code = read_device_code(granted);
  if (!code) throw AuthorizationError("Device authorization request failed: " + provider_text(granted));
  // The shorter span wins: with a time limit of 10 minutes and a code good for 1800 seconds, the
  // flow ends after 10 minutes.
  const auto limit =
      code->expires_in ? std::min<std::chrono::milliseconds>(time_limit, *code->expires_in) : time_limit;
  const auto deadline = started + limit;
  // Runs on this thread with the deadline already set, so polling starts only once it returns, and
  // a slow callback uses up the user's time.
  tell(code->verification_uri, code->user_code);

  Fields poll = {{"grant_type", DEVICE_GRANT_TYPE}, {"device_code", code->device_code}};
  poll.insert(poll.end(), client.begin(), client.end());
  auto interval = code->interval;
  // Nothing notifies it: waiting on it ends at the next poll's time or at once on a stop request.
  std::condition_variable_any no_notice;
  // Local and uncontended; it exists because the wait needs a lock to release.
  std::mutex mutex;
  for (;;) {
    {
      std::unique_lock lock(mutex);
      // The predicate is always false, so a spurious wakeup goes back to waiting. The wait comes
      // before the first poll as well, and is cut at the deadline so that a long interval cannot
      // overrun it.
      no_notice.wait_until(lock, stop, std::min(SteadyClock::now() + interval, deadline),
                           [] { return false; });
    }
    if (stop.stop_requested()) throw AuthorizationError("Authorization cancelled");
    // Checked before polling: with an interval of 5 seconds and 12 seconds left, polls go out at
    // about 5 and 10, and the wakeup at 12 throws without another one.
    if (SteadyClock::now() >= deadline)
      throw AuthorizationError(
          "Authorization not completed within " +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " seconds");
    // A transfer error here ends the sign-in; it is not retried at the next interval.
    const HttpAnswer answer = post(asked.token_uri, poll, stop);
    const auto body = json_body(answer);
    const std::string error = text_field(body, "error");
    if (error == "authorization_pending") continue;
    if (error == "slow_down") {
      // The longer interval holds for all later polls: two slow_down answers take 5 seconds to 10,
      // then 15. The upper bound keeps the sum within what the clock arithmetic can take.
      interval = std::min(interval + SLOW_DOWN_STEP, LONGEST_SPAN);
      continue;
    }
    if (error == "access_denied")
      throw AuthorizationError(refusal_text(error, text_field(body, "error_description")));
    if (error == "expired_token")
      throw AuthorizationError("Authorization not completed: the user code has expired");
    // A grant, or any other failure in the provider's own words.
    return accept_grant(answer, asked, user);
  }
}

}  // namespace vaneproxy::oauth
