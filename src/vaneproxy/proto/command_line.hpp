// Pure helpers shared by the POP3 and SMTP sessions: no I/O.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vaneproxy {

// The command key of a protocol line: ASCII letters lower-cased, trailing white space (blank,
// tab, CR, LF, vertical tab, form feed) removed.
std::string command_key(std::string_view line);

// Where the line that starts at `begin` of `text` ends: just past its line feed, or at the end
// of the text when it has none.
inline std::size_t line_end(std::string_view text, std::size_t begin) {
  const std::size_t newline = text.find('\n', begin);
  return newline == std::string_view::npos ? text.size() : newline + 1;
}

// The words of a line, split at runs of white space.
std::vector<std::string_view> split_words(std::string_view text);
// The first of split_words(text), without splitting the rest; empty when there is none.
std::string_view first_word(std::string_view text);

// Whether a line is an HTTP request line ("POST / HTTP/1.1") or header field ("Host: ...").
// No POP3 or SMTP command or login answer has either form: a command word is followed by a
// blank or the line end, and SASL answers are Base64.
bool is_http_line(std::string_view line);

// The SASL XOAUTH2 initial response, Base64:
// "user=" user 0x01 "auth=Bearer " token 0x01 0x01.
std::string xoauth2_response(std::string_view user, std::string_view token);

// The XOAUTH2 login on one line: "AUTH XOAUTH2 ", the initial response, CR LF.
std::string xoauth2_command(std::string_view user, std::string_view token);

// Throws std::invalid_argument unless `bytes` is valid UTF-8: user names and envelope senders
// become text for the token cache and the dialog.
// The code point that begins at `i` of `bytes`, moving `i` past it; nothing for a byte that
// begins no valid sequence (overlong forms, surrogates and code points past U+10FFFF included),
// moving `i` past that byte only, so that what follows it is read anew.
std::optional<char32_t> decode_utf8_at(std::string_view bytes, std::size_t& i);

void require_utf8(std::string_view bytes, std::string_view what);

}  // namespace vaneproxy
