/*
 * Stateless text conversions for the OAuth exchanges. Requests go out through form_encode, which
 * escapes with url_encode; redirect parameters come in through parse_query, which unescapes with
 * query_decode. pkce_challenge hashes a verifier and passes the digest to base64url, and
 * base64url_decode reverses that encoding but refuses malformed text.
 */
#include "vaneproxy/oauth/encoding.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "vaneproxy/proto/base64.hpp"

namespace vaneproxy::oauth {

namespace {

// Returns -1 for a character that is no hexadecimal digit, which query_decode uses to leave a
// stray "%" alone.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string url_encode(std::string_view s) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: with a signed char, 0xE9 would give a negative index into HEX
  // instead of "%E9".
  for (unsigned char c : s) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (unreserved || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

std::string query_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::map<std::string, std::string> parse_query(std::string_view query) {
  std::map<std::string, std::string> result;
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    // Splitting comes before decoding, so an escaped "&" or "=" stays part of its value. Only the
    // first "=" separates: "a=b=c" gives "a" the value "b=c".
    auto key = query_decode(pair.substr(0, eq));
    auto value = eq == std::string_view::npos ? std::string{} : query_decode(pair.substr(eq + 1));
    // emplace leaves an existing key untouched, which is what makes the first value count.
    result.emplace(std::move(key), std::move(value));
  }
  return result;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string body;
  for (const auto& [key, value] : fields) {
    if (!body.empty()) body += '&';
    body += url_encode(key) + '=' + url_encode(value);
  }
  return body;
}

std::string base64url(std::string_view data) {
  // Four characters for each started group of three bytes: 32 bytes need 44, and 43 remain once
  // the padding is dropped. The encoder also writes a terminating zero, which lands on the
  // string's own terminator.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  std::replace(out.begin(), out.end(), '+', '-');
  std::replace(out.begin(), out.end(), '/', '_');
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  // The standard decoder skips bytes outside its alphabet; here they make the text unreadable.
  std::string standard(text);
  for (char& c : standard) {
    if (c == '-') {
      c = '+';
    } else if (c == '_') {
      c = '/';
    } else if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
      return std::nullopt;
    }
  }
  // A remainder of one character carries just six bits, less than a byte, so no encoder produces
  // it.
  if (standard.size() % 4 == 1) return std::nullopt;
  // Restores the dropped padding: 6 characters get two "=", 7 get one, 8 get none.
  standard.append((4 - standard.size() % 4) % 4, '=');
  return base64_decode(standard);
}

std::string pkce_challenge(std::string_view verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(verifier.data(), verifier.size(), digest, &size, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  // The raw digest bytes are encoded, not their hexadecimal form, as S256 requires.
  return base64url(std::string_view(reinterpret_cast<const char*>(digest), size));
}

std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

std::vector<std::string> split_blanks(std::string_view s) {
  std::vector<std::string> out;
  std::istringstream in{std::string(s)};
  for (std::string item; in >> item;) out.push_back(item);
  return out;
}

}  // namespace vaneproxy::oauth
