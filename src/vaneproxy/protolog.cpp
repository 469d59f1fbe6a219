/*
 * Turns protocol bytes into printable log text and hides credentials in it. The mask functions
 * return a changed copy of a line, and print2 escapes what it is given without masking, so a
 * caller must mask first.
 */
#include "protolog.hpp"

#include "output.hpp"
#include "protocol.hpp"

namespace vaneproxy {

std::string byte_literal(std::string_view bytes) {
  const bool has_single = bytes.find('\'') != std::string_view::npos;
  const bool has_double = bytes.find('"') != std::string_view::npos;
  // Double quotes are used only when the bytes hold a single quote and no double one; with both
  // present, the single quotes are escaped.
  const char quote = has_single && !has_double ? '"' : '\'';
  static constexpr char HEX[] = "0123456789abcdef";

  std::string out;
  out.reserve(bytes.size() + 3);
  out += 'b';
  out += quote;
  for (unsigned char c : bytes) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c == static_cast<unsigned char>(quote)) {
          out += '\\';
          out += quote;
        } else if (c < 32 || c >= 127) {
          out += "\\x";
          // The high half comes first: 0xe9 gives digits 14 and 9, "\xe9". An unsigned c keeps the
          // index from being negative.
          out += HEX[c >> 4];
          out += HEX[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += quote;
  return out;
}

void print2(std::string_view label, std::string_view s) {
  std::string line(label);
  line += ' ';
  line += byte_literal(s);
  print_line(line);
}

std::string mask_from(std::string_view line, std::size_t from) {
  std::size_t end = line.size();
  if (line.ends_with("\r\n"))
    end -= 2;
  else if (line.ends_with("\n"))
    end -= 1;
  // Nothing but the line end is left to hide, so no mask is added.
  if (from >= end) return std::string(line);
  std::string out(line.substr(0, from));
  out += MASK;
  out += line.substr(end);
  return out;
}

std::string mask_auth_command(std::string_view line) {
  for (std::string_view command : {AUTH_PLAIN_RESPONSE, AUTH_XOAUTH2_RESPONSE})
    if (command_key(line).starts_with(command)) return mask_from(line, command.size());
  return std::string(line);
}

std::string mask_after_first_blank(std::string_view line) {
  std::size_t blank = line.find(' ');
  // For "PASS x" masking starts at 5, after the blank; a line without a blank is masked whole.
  return mask_from(line, blank == std::string_view::npos ? 0 : blank + 1);
}

}  // namespace vaneproxy
