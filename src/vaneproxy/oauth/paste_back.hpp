// Signing in from a terminal whose browser is on another machine (an SSH session): the
// authorization address is printed for the user to open anywhere, and the address that the
// browser ends on, which it cannot reach, is pasted back and handed to the redirect listener of
// this process as the browser would have.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vaneproxy::oauth {

// The query of a pasted redirect address ("http://localhost:8080/?state=...&code=..."), without
// the address's fragment and the blanks around it; nothing when the line holds no query or holds
// a blank or control character inside the address.
std::optional<std::string> pasted_query(std::string_view line);

// The authorization address behind the start page of the sign-in that this process runs with
// its redirect listener at `port` (the target of the page's redirect). Throws AuthorizationError
// when it cannot be had.
std::string authorization_address(int port);

// Hands `query` to the redirect listener of this process at `port`, as the browser's request
// "GET /?query" would. Returns the page's title (what became of it). Throws AuthorizationError
// when the listener cannot be reached.
std::string deliver_redirect(int port, const std::string& query);

}  // namespace vaneproxy::oauth
