/*
 * Reads and rewrites the IMAP lines of a login, on text handed in whole and without I/O. For a
 * client's command, announced_literal tells from a line whether literal bytes follow it, and
 * parse_imap_command then takes the collected text through a one-pass recursive parser that yields
 * tag, name and arguments. For server lines, the other functions pick out capabilities and tagged
 * statuses, or swap the greeting's capability list and a response's tag. Syntax errors leave as
 * ImapSyntaxError, carrying the tag if one was read. Keywords are compared with ASCII case
 * ignored, tags byte for byte.
 */
#include "vaneproxy/proto/imap_text.hpp"

#include <limits>

namespace vaneproxy {
namespace {

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// ASTRING-CHAR of RFC 3501: an atom's bytes, and "]". Bytes past ASCII are taken as they come:
// clients send UTF-8 user names unquoted.
bool is_astring_char(unsigned char c) {
  if (is_control(c)) return false;
  switch (c) {
    case '(': case ')': case '{': case ' ': case '%': case '*': case '"': case '\\':
      return false;
    default:
      return true;
  }
}

// A tag is an astring without "+".
bool is_tag_char(unsigned char c) { return is_astring_char(c) && c != '+'; }

// Folds only A to Z, so bytes past ASCII must match exactly and the locale plays no part.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equal_ignoring_case(text.substr(0, prefix.size()), prefix);
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Removes at most one LF and then at most one CR, in that order, so CR LF, a bare LF and a lone
// final CR all go.
std::string_view without_line_end(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// Splits at blanks only, and runs of blanks give no empty words. The last word ends at the text's
// size, which puts begin one past it and ends the loop.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t begin = 0; begin < text.size();) {
    const std::size_t end = std::min(text.find(' ', begin), text.size());
    if (end > begin) out.emplace_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return out;
}

// Reads a decimal number of at most `max`; absent when the text is none.
std::optional<std::size_t> decimal(std::string_view digits, std::size_t max) {
  if (digits.empty()) return std::nullopt;
  std::size_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::size_t>(c - '0');
    // Tested before the multiplication, so that the value is refused before it could overflow.
    // With a max of 120 and 12 read so far, a digit 0 passes (12 > 120 / 10 is false), while a
    // digit 1 is refused (12 > 119 / 10 = 11).
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// A cursor, pos_, moves forward over the text, and each reading method leaves it just past what it
// consumed. text_ is a view, so the command's text must outlive the parser. "a1 LOGIN {3}\r\nbob
// pw\r\n" gives the tag "a1", the name "LOGIN" and the arguments "bob" and "pw".
class CommandParser {
 public:
  explicit CommandParser(std::string_view text) : text_(text) {}

  ImapCommand parse() {
    ImapCommand command;
    command.tag = take_while(is_tag_char);
    if (command.tag.empty()) throw ImapSyntaxError("", "A command without a tag");
    // Kept before anything else can fail, since fail() puts tag_ into the error and the reply is
    // tagged from it.
    tag_ = command.tag;
    expect(' ');
    command.name = upper(take_while(is_astring_char));
    if (command.name.empty()) fail("A command without a name");
    // At the end of the text at_line_end() is false, so a command that lacks its line end fails in
    // expect() instead of looping on. A blank before the line end fails as well, in value(), as an
    // empty atom.
    while (!at_line_end()) {
      expect(' ');
      command.arguments.push_back(value());
    }
    take_line_end();
    // The text must hold exactly one command; a second one behind it is an error, not left for a
    // later call.
    if (pos_ != text_.size()) fail("Bytes after the command's end");
    return command;
  }

 private:
  std::string value() {
    if (pos_ >= text_.size()) fail("A command that ends within an argument");
    switch (text_[pos_]) {
      case '"':
        return quoted();
      case '{':
        return literal();
      case '(':
        return list();
      default: {
        std::string atom = take_while(is_astring_char);
        if (atom.empty()) fail("An argument that is no atom, string or list");
        return atom;
      }
    }
  }

  std::string quoted() {
    ++pos_;
    std::string out;
    for (;;) {
      if (pos_ >= text_.size()) fail("A quoted string without its end");
      const char c = text_[pos_++];
      if (c == '"') return out;
      if (c == '\r' || c == '\n' || c == '\0') fail("A line end or NUL within a quoted string");
      // A backslash is dropped and the byte after it taken literally, so "a\"b" in quotes yields
      // a"b without ending the string.
      if (c == '\\') {
        if (pos_ >= text_.size() || (text_[pos_] != '"' && text_[pos_] != '\\'))
          fail("A backslash that quotes neither \" nor \\");
        out += text_[pos_++];
      } else {
        out += c;
      }
    }
  }

  // The bytes are already in the text, so "{3}" and "{3+}" are read alike. The size counts from
  // after the line end that follows the brace, and the bytes may themselves hold blanks, quotes or
  // line ends, which is why they are cut out by count and not scanned for an end.
  std::string literal() {
    const std::size_t close = text_.find('}', pos_);
    if (close == std::string_view::npos) fail("A literal without its size's end");
    std::string_view size_text = text_.substr(pos_ + 1, close - pos_ - 1);
    if (size_text.ends_with('+')) size_text.remove_suffix(1);
    const std::optional<std::size_t> size = decimal(size_text, text_.size());
    if (!size) fail("A literal whose size is no number, or more than was sent");
    pos_ = close + 1;
    take_line_end();
    // pos_ never passes the text's size, so the subtraction cannot wrap; adding the size to pos_
    // instead could.
    if (text_.size() - pos_ < *size) fail("A literal shorter than its size");
    std::string out(text_.substr(pos_, *size));
    if (out.find('\0') != std::string::npos) fail("A NUL within a literal");
    pos_ += *size;
    return out;
  }

  // A parenthesised list, nested lists, strings and literals within it included, as its text.
  std::string list() {
    const std::size_t begin = pos_;
    int depth = 0;
    do {
      if (pos_ >= text_.size() || at_line_end()) fail("A list without its end");
      const char c = text_[pos_];
      if (c == '"') {
        // Called only to move pos_ past the string, its value being dropped: a parenthesis inside
        // it must not change the depth. In ("a)" b) the list ends at the last parenthesis. The
        // same holds for literals below.
        quoted();
      } else if (c == '{') {
        literal();
      } else {
        depth += c == '(' ? 1 : c == ')' ? -1 : 0;
        ++pos_;
      }
    } while (depth > 0);
    return std::string(text_.substr(begin, pos_ - begin));
  }

  std::string take_while(bool (*accepted)(unsigned char)) {
    const std::size_t begin = pos_;
    while (pos_ < text_.size() && accepted(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    return std::string(text_.substr(begin, pos_ - begin));
  }

  // Accepts a bare LF as well as CR LF; a CR without its LF is no line end.
  bool at_line_end() const { return text_.substr(pos_).starts_with("\r\n") || text_.substr(pos_).starts_with('\n'); }

  void take_line_end() {
    if (text_.substr(pos_).starts_with("\r\n"))
      pos_ += 2;
    else if (text_.substr(pos_).starts_with('\n'))
      pos_ += 1;
    else
      fail("A command without its line end");
  }

  void expect(char c) {
    if (pos_ >= text_.size() || text_[pos_] != c) fail(std::string("Expected '") + c + "'");
    ++pos_;
  }

  [[noreturn]] void fail(const std::string& what) const { throw ImapSyntaxError(tag_, what); }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string tag_;
};

std::string quoted_string(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::optional<LiteralAnnouncement> announced_literal(std::string_view line) {
  line = without_line_end(line);
  if (!line.ends_with('}')) return std::nullopt;
  const std::size_t open = line.rfind('{');
  if (open == std::string_view::npos) return std::nullopt;
  // Only where an argument begins: after a blank or a list's opening.
  if (open > 0 && line[open - 1] != ' ' && line[open - 1] != '(') return std::nullopt;
  // The text between the braces: in "a1 LOGIN {12+}", 14 bytes with the brace at 9, it is the 3
  // bytes "12+" from 10 on.
  std::string_view size = line.substr(open + 1, line.size() - open - 2);
  const bool synchronizing = !size.ends_with('+');
  if (!synchronizing) size.remove_suffix(1);
  // With non-digits and the empty size sorted out here, decimal() below can only fail because the
  // number does not fit, and that is an error rather than a line without an announcement.
  if (size.empty() || size.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  const std::optional<std::size_t> value = decimal(size, std::numeric_limits<std::size_t>::max());
  if (!value) throw ImapSyntaxError(std::string(imap_tag(line)), "A literal size too large");
  return LiteralAnnouncement{*value, synchronizing};
}

ImapCommand parse_imap_command(std::string_view text) { return CommandParser(text).parse(); }

std::string_view imap_tag(std::string_view line) {
  std::size_t end = 0;
  while (end < line.size() && is_tag_char(static_cast<unsigned char>(line[end]))) ++end;
  // A tag counts only when a blank follows it directly, so a line that consists of one word has
  // none.
  if (end == 0 || end == line.size() || line[end] != ' ') return {};
  return line.substr(0, end);
}

std::vector<std::string> listed_capabilities(std::string_view line) {
  line = without_line_end(line);
  constexpr std::string_view UNTAGGED = "* CAPABILITY ";
  if (starts_with_ignoring_case(line, UNTAGGED)) return words(line.substr(UNTAGGED.size()));
  // A status response: tag (or "*"), status, then the code.
  const std::size_t status_end = line.find(' ', line.find(' ') + 1);
  // Both blanks are needed: in "a1 OK [CAPABILITY IMAP4rev1 IDLE] done" the code starts after the
  // second. Without any blank the search above starts again at 0, as npos + 1 wraps, and finds
  // nothing either.
  if (line.find(' ') == std::string_view::npos || status_end == std::string_view::npos) return {};
  const std::string_view code = line.substr(status_end + 1);
  constexpr std::string_view CODE = "[CAPABILITY ";
  if (!starts_with_ignoring_case(code, CODE)) return {};
  const std::size_t close = code.find(']');
  if (close == std::string_view::npos) return {};
  return words(code.substr(CODE.size(), close - CODE.size()));
}

// The whole name must match: "AUTH" is not found in a list that holds only "AUTH=PLAIN".
bool has_capability(const std::vector<std::string>& capabilities, std::string_view name) {
  for (const std::string& capability : capabilities)
    if (equal_ignoring_case(capability, name)) return true;
  return false;
}

std::string greeting_for_client(std::string_view greeting, std::string_view capabilities) {
  constexpr std::string_view WITH_CODE = "* OK [CAPABILITY ";
  const std::size_t close = greeting.find(']');
  if (!starts_with_ignoring_case(greeting, WITH_CODE) || close == std::string_view::npos ||
      greeting.find('\n') < close)
    return std::string(greeting);
  // The bracket and all after it are kept: "* OK [CAPABILITY IMAP4rev1 IDLE] ready" with
  // "IMAP4rev1" becomes "* OK [CAPABILITY IMAP4rev1] ready".
  return std::string(WITH_CODE) + std::string(capabilities) + std::string(greeting.substr(close));
}

std::optional<std::string> tagged_status(std::string_view line, std::string_view tag) {
  // The blank must come right after the tag, or "a12 OK" would pass as a response to "a1". An
  // empty tag would match any line that starts with a blank, hence its own test.
  if (tag.empty() || !line.starts_with(tag) || line.substr(tag.size()).find(' ') != 0) return std::nullopt;
  const std::string_view rest = without_line_end(line.substr(tag.size() + 1));
  const std::string status = upper(rest.substr(0, rest.find(' ')));
  if (status == "OK" || status == "NO" || status == "BAD") return status;
  return std::nullopt;
}

// Compares the prefix alone, without the blank after it, so the caller must already know that the
// line carries this tag, as tagged_status() establishes.
std::string retagged(std::string_view line, std::string_view from, std::string_view to) {
  if (!line.starts_with(from)) return std::string(line);
  return std::string(to) + std::string(line.substr(from.size()));
}

std::string logged_imap_command(const ImapCommand& command, std::string_view text) {
  // The parser has put the name in upper case, so "login" is masked too. The line is rebuilt from
  // the parsed arguments, because the password may have been sent as a literal on a line of its
  // own.
  if (command.name == "LOGIN") {
    const std::string user = command.arguments.empty() ? std::string() : quoted_string(command.arguments[0]);
    return command.tag + " LOGIN " + user + " ***\r\n";
  }
  // With the mechanism as its only argument the command carries no initial response, and goes to
  // the log as sent.
  if (command.name == "AUTHENTICATE" && command.arguments.size() > 1)
    return command.tag + " AUTHENTICATE " + command.arguments[0] + " ***\r\n";
  return std::string(text);
}

}  // namespace vaneproxy
