/*
 * Renders protocol traffic as escaped literals and hides credentials in command lines. A line
 * passes through append_log_line into a buffer, which print2 writes at once and LogBatch gathers
 * first. Masking is a separate step that returns a new line: neither print2 nor LogBatch masks
 * anything, so the caller must do it before logging.
 */
#include "vaneproxy/log/protocol_log.hpp"


#include "vaneproxy/log/output.hpp"
#include "vaneproxy/proto/command_line.hpp"

namespace vaneproxy {

namespace {

// python_literal's text, appended to `out`: the log writes many literals into one buffer.
void append_literal(std::string& out, std::string_view s, LiteralKind kind) {
  const bool has_single = s.find('\'') != std::string_view::npos;
  const bool has_double = s.find('"') != std::string_view::npos;
  // With both kinds of quote present the single one wins and is escaped inside: it's gives "it's",
  // while it's "x" gives 'it\'s "x"'.
  const char quote = has_single && !has_double ? '"' : '\'';
  static constexpr char HEX[] = "0123456789abcdef";

  // Three more for the b and the two quotes; escapes may still make the string grow.
  out.reserve(out.size() + s.size() + 3);
  if (kind == LiteralKind::bytes) out += 'b';
  out += quote;
  auto hex = [&out](unsigned char c) {
    out += "\\x";
    out += HEX[c >> 4];
    out += HEX[c & 15];
  };
  // Most of a line stands for itself: such runs go in at once.
  const auto plain = [&](unsigned char c) {
    return c >= 0x20 && c < 0x7f && c != '\\' && c != static_cast<unsigned char>(quote);
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (plain(static_cast<unsigned char>(s[i]))) {
      std::size_t run = i + 1;
      while (run < s.size() && plain(static_cast<unsigned char>(s[run]))) ++run;
      out.append(s.substr(i, run - i));
      // Steps back by one because the loop's ++i then lands on the first byte after the run.
      i = run - 1;
      continue;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
    }
    // Looks one byte ahead for the two-byte controls below; 0 at the end of the input matches none
    // of them.
    const auto next = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
    if (c == static_cast<unsigned char>(quote)) {
      out += '\\';
      out += quote;
    } else if (c < 0x20 || c == 0x7f || (kind == LiteralKind::bytes && c >= 0x80)) {
      hex(c);
    } else if (kind == LiteralKind::text && c == 0xc2 && next >= 0x80 && next <= 0x9f) {
      // As text, the bytes C2 85 come out as \x85 and both are consumed, whereas C2 A0 is no
      // control and is copied unchanged.
      hex(next);  // U+0080..U+009F, the C1 controls, in UTF-8
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += quote;
}

}  // namespace

std::string python_literal(std::string_view s, LiteralKind kind) {
  std::string out;
  append_literal(out, s, kind);
  return out;
}

std::string byte_literal(std::string_view bytes) { return python_literal(bytes, LiteralKind::bytes); }

namespace {

void append_log_line(std::string& out, std::string_view label, std::string_view s) {
  out += label;
  out += ' ';
  append_literal(out, s, LiteralKind::bytes);
  out += '\n';
}

}  // namespace

void print2(std::string_view label, std::string_view s) {
  std::string line;
  append_log_line(line, label, s);
  write_out(line);
}

void LogBatch::add(std::string_view label, std::string_view s) {
  append_log_line(text_, label, s);
  // Checked after a whole line has been added, so a line is never split between two writes and a
  // piece may exceed LOG_BATCH.
  if (text_.size() >= LOG_BATCH) flush();
}

void LogBatch::flush() {
  if (text_.empty()) return;
  write_out(text_);
  text_.clear();
}

std::string mask_from(std::string_view line, std::size_t from) {
  std::size_t end = line.size();
  if (line.ends_with("\r\n"))
    end -= 2;
  else if (line.ends_with("\n"))
    end -= 1;
  // Also covers a line with no content, which comes back as it is, without a mask.
  if (from >= end) return std::string(line);
  std::string out(line.substr(0, from));
  out += MASK;
  out += line.substr(end);
  return out;
}

std::string mask_credentials(std::string_view line) {
  // Told apart at once from the lines that are no PASS or AUTH command, most of a message's.
  if (first_word(line).size() != 4) return std::string(line);
  const auto words = split_words(line);
  const std::string verb = words.empty() ? std::string() : command_key(words.front());
  // Index of the first word to hide, 0 for any other command. "AUTH PLAIN" has only two words and
  // is logged whole; "AUTH PLAIN abc" becomes "AUTH PLAIN ***".
  const std::size_t secret_word = verb == "pass" ? 1 : verb == "auth" ? 2 : 0;
  if (secret_word == 0 || words.size() <= secret_word) return std::string(line);
  // The offset is a pointer difference, so the words must be views into line, not copies.
  return mask_from(line, static_cast<std::size_t>(words[secret_word].data() - line.data()));
}

std::string mask_after_first_blank(std::string_view line) {
  // "PASS abc" has its blank at 4 and is masked from 5.
  std::size_t blank = line.find(' ');
  return mask_from(line, blank == std::string_view::npos ? 0 : blank + 1);
}

}  // namespace vaneproxy
