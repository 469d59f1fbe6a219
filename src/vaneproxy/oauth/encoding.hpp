// The text encodings of the OAuth exchanges: URL, query and form encoding, URL-safe Base64 and
// the PKCE challenge (RFC 3986, RFC 7636), and the escaping of the pages shown in the browser.
// No I/O here.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vaneproxy::oauth {

// Percent-encodes every byte but the unreserved characters of RFC 3986.
std::string url_encode(std::string_view s);

// Decodes one component of a query string: "%XX" escapes, and "+" as a blank. A "%" that is not
// followed by two hexadecimal digits stays as it is.
std::string query_decode(std::string_view s);

// The parameters of a query string (without the "?"). The first value of each parameter
// counts; a repeated parameter does not override it.
std::map<std::string, std::string> parse_query(std::string_view query);

// "application/x-www-form-urlencoded": key=value pairs joined by "&", both sides URL-encoded.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

// Base64 with the URL-safe alphabet and without padding (RFC 4648, section 5).
std::string base64url(std::string_view data);

// The bytes of unpadded URL-safe Base64, as the parts of a JSON Web Token carry them; nothing when
// `text` holds anything else.
std::optional<std::string> base64url_decode(std::string_view text);

// The S256 code challenge of a PKCE code verifier.
std::string pkce_challenge(std::string_view verifier);

std::string html_escape(std::string_view s);

std::string join(const std::vector<std::string>& items, std::string_view separator);

// The words of `s`, split at white space.
std::vector<std::string> split_blanks(std::string_view s);

}  // namespace vaneproxy::oauth
