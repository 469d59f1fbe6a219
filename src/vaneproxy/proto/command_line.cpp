/*
 * Splits and classifies protocol lines, builds the XOAUTH2 sign-in command and decodes UTF-8, with
 * no state kept between calls. The word helpers share one ASCII blank test and return views into
 * the caller's text, which must outlive them. For a sign-in, user and token are joined into one
 * response, Base64-encoded and wrapped into a complete command line. UTF-8 validation steps
 * through the bytes with the decoder, which moves the caller's index on success and failure alike.
 */
#include "vaneproxy/proto/command_line.hpp"

#include <cstdint>
#include <optional>
#include <stdexcept>

#include "vaneproxy/proto/base64.hpp"

namespace vaneproxy {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// RFC 9110 token characters, of which header field names are made.
bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

bool is_http_line(std::string_view line) {
  const auto words = split_words(line);
  if (words.size() == 3 && words[2].starts_with("HTTP/")) return true;
  // "Host: x" stops at the colon and counts as a header field; "RCPT TO:<a@b>" stops at the blank
  // after RCPT and does not.
  std::size_t name_end = 0;
  while (name_end < line.size() && is_token_char(line[name_end])) ++name_end;
  return name_end > 0 && name_end < line.size() && line[name_end] == ':';
}

// Line end and trailing blanks are dropped, but leading and inner blanks stay, so "QUIT \r\n"
// gives "quit".
std::string command_key(std::string_view line) {
  while (!line.empty() && is_space(line.back())) line.remove_suffix(1);
  std::string key(line);
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return key;
}

std::string_view first_word(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size() && is_space(text[start])) ++start;
  std::size_t end = start;
  while (end < text.size() && !is_space(text[end])) ++end;
  return text.substr(start, end - start);
}

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

std::string xoauth2_response(std::string_view user, std::string_view token) {
  std::string response = "user=";
  response += user;
  // The literal is split because a hex escape takes every hex digit after it: the "a" of "auth"
  // would become part of it.
  response += "\x01" "auth=Bearer ";
  response += token;
  response += "\x01\x01";
  return base64_encode(response);
}

std::string xoauth2_command(std::string_view user, std::string_view token) {
  return "AUTH XOAUTH2 " + xoauth2_response(user, token) + "\r\n";
}

// Needs i < bytes.size(). Invalid input advances i by one byte only, so a caller's loop still ends
// and can resume at the next byte.
std::optional<char32_t> decode_utf8_at(std::string_view bytes, std::size_t& i) {
  const unsigned char lead = bytes[i];
  const auto invalid = [&]() -> std::optional<char32_t> {
    ++i;
    return std::nullopt;
  };
  std::size_t length;
  char32_t code;
  if (lead < 0x80) {
    ++i;
    return lead;
  } else if ((lead & 0xe0) == 0xc0) {
    length = 2, code = lead & 0x1f;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3, code = lead & 0x0f;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4, code = lead & 0x07;
  } else {
    return invalid();
  }
  if (i + length > bytes.size()) return invalid();
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char next = bytes[i + k];
    if ((next & 0xc0) != 0x80) return invalid();
    code = (code << 6) | (next & 0x3f);
  }
  // Overlong forms, surrogates and code points past Unicode's end are not UTF-8.
  const char32_t shortest = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
  // For example, C0 80 decodes to 0, below the two-byte minimum of 0x80, and is refused.
  if (code < shortest || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return invalid();
  i += length;
  return code;
}

void require_utf8(std::string_view bytes, std::string_view what) {
  for (std::size_t i = 0; i < bytes.size();)
    if (!decode_utf8_at(bytes, i)) throw std::invalid_argument(std::string(what) + " is not valid UTF-8");
}

}  // namespace vaneproxy
