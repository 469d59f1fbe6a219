// The OAuth 2.0 Device Authorization Grant (RFC 8628): signing in for a machine without a browser.
// The program asks the provider's device endpoint for a user code, shows it with the address of the
// verification page, and polls the token endpoint while the user enters the code in a browser on
// any other device.
//
// Nothing here writes a token, device code or secret to the log; the user code and the verification
// address are meant for the user's eyes.
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "vaneproxy/oauth/client.hpp"
#include "vaneproxy/oauth/token_answer.hpp"

namespace vaneproxy::oauth {

// How long to wait between polls when the device endpoint names no interval (RFC 8628, 3.2).
inline constexpr std::chrono::seconds DEFAULT_POLL_INTERVAL{5};
// What a "slow_down" answer adds to the interval (RFC 8628, 3.5).
inline constexpr std::chrono::seconds SLOW_DOWN_STEP{5};

// What the device endpoint granted for one sign-in.
struct DeviceCode {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::optional<std::chrono::seconds> expires_in;  // absent: the answer gives no usable lifetime
  std::chrono::seconds interval = DEFAULT_POLL_INTERVAL;
};

// The device endpoint's address for a client configuration document: its "installed" object's
// "device_authorization_uri", else the device endpoint beside Microsoft's authorization endpoint
// (an auth_uri ending in "/oauth2/v2.0/authorize"); nothing for other providers.
std::optional<std::string> device_authorization_uri(const nlohmann::json& client_config);

// The device code of a 2xx answer whose JSON body holds a device code, a user code and a
// verification address (Google names it "verification_url"); nothing otherwise. A lifetime or an
// interval that is not a positive number of seconds counts as absent.
std::optional<DeviceCode> read_device_code(const HttpAnswer& answer);

// Signs in `user` on another device: asks the device endpoint of `client_config` for a user code
// for `scopes`, hands the verification address and the user code to `tell`, and polls the token
// endpoint until the user has signed in. Ends with AuthorizationError when the user refuses, the
// code expires, `time_limit` passes, `stop` is requested (within a few milliseconds, also between
// two polls), an endpoint fails, and when the token is another mailbox's than `user` (an address).
Credentials run_device_flow(
    const nlohmann::json& client_config, const std::vector<std::string>& scopes, const std::string& user,
    std::chrono::milliseconds time_limit, std::stop_token stop,
    const std::function<void(const std::string& verification_uri, const std::string& user_code)>& tell);

}  // namespace vaneproxy::oauth
