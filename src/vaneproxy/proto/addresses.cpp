#include "vaneproxy/proto/addresses.hpp"

#include <idn2.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace vaneproxy {
namespace {

// The characters of an atom, and the bytes of UTF-8 sequences, which internationalised mail
// allows in atoms and quoted strings alike.
bool is_atext(char c) {
  if (static_cast<unsigned char>(c) >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

// Letters, digits and hyphens, the underscore that some host names carry, UTF-8 bytes of
// Unicode labels, and the dots between labels.
bool is_domain_char(char c) {
  if (static_cast<unsigned char>(c) >= 0x80) return true;
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

// A quoted string from its opening quote: the text between the quotes, each backslash escape
// replaced by the character it escapes. `pos` ends after the closing quote.
std::string read_quoted(std::string_view text, std::size_t& pos) {
  std::string content;
  for (++pos; pos < text.size(); ++pos) {
    if (text[pos] == '"') {
      ++pos;
      return content;
    }
    if (text[pos] == '\\' && ++pos == text.size()) break;
    content += text[pos];
  }
  throw std::invalid_argument("Unclosed quoted string");
}

// An SMTP path as a server reads it. Stricter than what servers accept only where the reading
// would be a guess: such a path is refused, never let through under another reading.
class PathReader {
 public:
  explicit PathReader(std::string_view path)
      : bracketed_(path.starts_with('<')), text_(path.substr(bracketed_ ? 1 : 0)) {}

  Mailbox read() {
    if (peek('@')) skip_source_route();
    Mailbox mailbox{read_local_part(), std::nullopt};
    if (take('@')) mailbox.domain = read_domain();
    if (!at_end()) unreadable();
    return mailbox;
  }

 private:
  bool at_end() const {
    if (bracketed_) return peek('>');
    return pos_ == text_.size() || text_[pos_] == ' ' || text_[pos_] == '\t';
  }
  bool peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool take(char c) {
    if (!peek(c)) return false;
    ++pos_;
    return true;
  }
  [[noreturn]] void unreadable() const {
    if (bracketed_ && pos_ == text_.size()) throw std::invalid_argument("'<' without '>'");
    throw std::invalid_argument("Unreadable character");
  }

  // "@a.example,@b.example:" names relays that old clients wanted the mail to pass; the server
  // delivers to the mailbox after them.
  void skip_source_route() {
    do {
      if (!take('@')) unreadable();
      read_domain();
    } while (take(','));
    if (!take(':')) unreadable();
  }

  std::string read_local_part() {
    std::string local;
    while (pos_ < text_.size() && !at_end() && !peek('@')) {
      const char c = text_[pos_];
      if (c == '"') {
        local += read_quoted(text_, pos_);
      } else if (c == '\\' && pos_ + 1 < text_.size()) {
        // Not allowed outside quotes, but lenient servers read "\-" as "-": so does the check.
        local += text_[pos_ + 1];
        pos_ += 2;
      } else if (is_atext(c) || c == '.') {
        local += c;
        ++pos_;
      } else {
        unreadable();
      }
    }
    return local;
  }

  std::string read_domain() {
    const std::size_t start = pos_;
    if (take('[')) {
      for (; !peek(']'); ++pos_) {
        if (pos_ == text_.size()) throw std::invalid_argument("Unclosed domain literal");
        const char c = text_[pos_];
        if (c < '!' || c > '~' || c == '[' || c == '\\') unreadable();
      }
      ++pos_;
    } else {
      while (pos_ < text_.size() && is_domain_char(text_[pos_])) ++pos_;
      const std::string_view domain = text_.substr(start, pos_ - start);
      if (domain.empty()) throw std::invalid_argument("No domain after '@'");
      if (domain.front() == '.' || domain.back() == '.' || domain.find("..") != std::string_view::npos)
        throw std::invalid_argument("Domain with an empty label");
    }
    return std::string(text_.substr(start, pos_ - start));
  }

  bool bracketed_;
  std::string_view text_;
  std::size_t pos_ = 0;
};

struct Token {
  enum Kind { ATOM, QUOTED, LITERAL, SPECIAL } kind;
  std::string text;  // a quoted string's content; a domain literal with its brackets
};

// A comment from its "(": nested comments and backslash escapes included; a quote in it is an
// ordinary character. `pos` ends after the ")" that closes it.
void skip_comment(std::string_view text, std::size_t& pos) {
  std::size_t depth = 0;
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (c == '\\') {
      ++pos;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')' && --depth == 0) {
      ++pos;
      return;
    }
  }
  throw std::invalid_argument("Unclosed comment");
}

std::string read_literal(std::string_view text, std::size_t& pos) {
  const std::size_t start = pos;
  for (++pos; pos < text.size(); ++pos) {
    if (text[pos] == ']') return std::string(text.substr(start, ++pos - start));
    if (text[pos] == '[') break;
    if (text[pos] == '\\') ++pos;
  }
  throw std::invalid_argument("Unclosed domain literal");
}

// The tokens of a field value: comments and white space (CFWS) only separate them.
std::vector<Token> tokens_of(std::string_view value) {
  constexpr std::string_view SPECIALS = "<>:;@,.";
  std::vector<Token> tokens;
  for (std::size_t pos = 0; pos < value.size();) {
    const char c = value[pos];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++pos;
    } else if (c == '(') {
      skip_comment(value, pos);
    } else if (c == '"') {
      tokens.push_back({Token::QUOTED, read_quoted(value, pos)});
    } else if (c == '[') {
      tokens.push_back({Token::LITERAL, read_literal(value, pos)});
    } else if (is_atext(c)) {
      const std::size_t start = pos;
      while (pos < value.size() && is_atext(value[pos])) ++pos;
      tokens.push_back({Token::ATOM, std::string(value.substr(start, pos - start))});
    } else if (SPECIALS.find(c) != std::string_view::npos) {
      tokens.push_back({Token::SPECIAL, std::string(1, c)});
      ++pos;
    } else {
      throw std::invalid_argument(c == ')' ? "')' without '('" : "Unreadable character");
    }
  }
  return tokens;
}

// An address list with the obsolete forms that mailers still write: empty elements, source
// routes in angle brackets, display names and local parts of words and dots, CFWS anywhere.
class AddressListReader {
 public:
  explicit AddressListReader(std::string_view value) : tokens_(tokens_of(value)) {}

  std::vector<Mailbox> read() {
    while (!at_end()) {
      if (take(',')) continue;
      read_address(false);
      if (!at_end() && !take(',')) out_of_place();
    }
    return std::move(mailboxes_);
  }

 private:
  bool at_end() const { return pos_ == tokens_.size(); }
  bool peek(char special) const {
    return !at_end() && tokens_[pos_].kind == Token::SPECIAL && tokens_[pos_].text[0] == special;
  }
  bool take(char special) {
    if (!peek(special)) return false;
    ++pos_;
    return true;
  }
  [[noreturn]] void out_of_place() const {
    throw std::invalid_argument(at_end() ? "Address list ends too early" : "Character out of place");
  }

  // Skips the words and dots of a display name or a local part; gives where they begin.
  std::size_t skip_words() {
    const std::size_t start = pos_;
    while (!at_end() &&
           (tokens_[pos_].kind == Token::ATOM || tokens_[pos_].kind == Token::QUOTED || peek('.')))
      ++pos_;
    return start;
  }

  // A mailbox, or a group when not in one: both may begin with words of a display name.
  void read_address(bool in_group) {
    const std::size_t words = skip_words();
    if (take('<')) {
      read_angle_addr();
    } else if (!in_group && pos_ > words && take(':')) {
      read_group();
    } else {
      read_addr_spec(words);
    }
  }

  // The words from `words` up to here as a local part, then the domain if an "@" follows. A
  // local part alone ("root") is a mailbox too: counting it is the safe side.
  void read_addr_spec(std::size_t words) {
    Mailbox mailbox;
    bool after_word = false, any_word = false;
    for (std::size_t i = words; i < pos_; ++i) {
      const bool word = tokens_[i].kind != Token::SPECIAL;
      // Two words without a dot are a display name whose angle brackets are missing.
      if (word && after_word) throw std::invalid_argument("Words without '.' between them");
      after_word = word;
      any_word = any_word || word;
      mailbox.local_part += tokens_[i].text;
    }
    if (!any_word) out_of_place();
    if (take('@')) mailbox.domain = read_domain();
    mailboxes_.push_back(std::move(mailbox));
  }

  void read_angle_addr() {
    if (peek('@') || peek(',')) {
      // "<@a.example,@b.example:mailbox>": the relays of a source route, dropped.
      for (;;) {
        if (take('@')) {
          read_domain();
        } else if (!take(',')) {
          break;
        }
      }
      if (!take(':')) out_of_place();
    }
    read_addr_spec(skip_words());
    if (!take('>')) out_of_place();
  }

  // "name: member, member;": the members count, an empty group has none.
  void read_group() {
    while (!take(';')) {
      if (at_end()) throw std::invalid_argument("Group without ';'");
      if (take(',')) continue;
      read_address(true);
      if (!at_end() && !peek(',') && !peek(';')) out_of_place();
    }
  }

  std::string read_domain() {
    if (!at_end() && tokens_[pos_].kind == Token::LITERAL) return tokens_[pos_++].text;
    std::string domain = read_atom();
    while (take('.')) domain += "." + read_atom();
    return domain;
  }

  std::string read_atom() {
    if (at_end() || tokens_[pos_].kind != Token::ATOM)
      throw std::invalid_argument("No domain after '@' or '.'");
    return tokens_[pos_++].text;
  }

  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
  std::vector<Mailbox> mailboxes_;
};

// One label in IDNA ASCII form by UTS #46, non-transitional ("ß" stays "ß") with its case
// folding; nothing when IDNA refuses it. The mapping can also give ASCII punctuation (U+FE6B
// SMALL COMMERCIAL AT becomes "@"), so only letters, digits, hyphens and the dots of mapped full
// stops between labels count as a conversion. libidn2's STD3 flag would not do: it drops such
// characters silently, "b?cher" becoming "bcher".
std::optional<std::string> ascii_label(std::string_view label) {
  const std::string input(label);
  if (input.find('\0') != std::string::npos) return std::nullopt;  // would cut the label short
  char* output = nullptr;
  if (idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(input.c_str()),
                     reinterpret_cast<std::uint8_t**>(&output), IDN2_NONTRANSITIONAL) != IDN2_OK)
    return std::nullopt;
  const std::unique_ptr<char, void (*)(void*)> owned(output, idn2_free);
  const std::string ascii(output);
  const bool ldh = std::all_of(ascii.begin(), ascii.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
  if (!ldh || ascii.empty() || ascii.front() == '.' || ascii.back() == '.' ||
      ascii.find("..") != std::string::npos)
    return std::nullopt;
  return ascii;
}

// An address literal such as "[192.0.2.1]" has no labels to convert.
bool is_literal(std::string_view domain) {
  return domain.starts_with('[') && domain.ends_with(']');
}

// Calls `convert` on each label of the domain and joins the results with dots.
template <typename Convert>
std::string each_label(std::string_view domain, Convert convert) {
  std::string out;
  for (std::size_t start = 0;;) {
    const std::size_t dot = std::min(domain.find('.', start), domain.size());
    out += convert(domain.substr(start, dot - start));
    if (dot == domain.size()) return out;
    out += '.';
    start = dot + 1;
  }
}

std::string with_domain(std::string_view address, std::string (*convert)(std::string_view)) {
  const std::size_t at = address.rfind('@');
  const std::size_t domain = at == std::string_view::npos ? 0 : at + 1;
  return std::string(address.substr(0, domain)) + convert(address.substr(domain));
}

}  // namespace

Mailbox read_path(std::string_view path) {
  return PathReader(path).read();
}

std::vector<Mailbox> read_address_list(std::string_view value) {
  return AddressListReader(value).read();
}

std::string ascii_domain(std::string_view domain) {
  if (is_literal(domain)) return lower_ascii(domain);
  return each_label(domain,
                    [](std::string_view label) { return ascii_label(label).value_or(lower_ascii(label)); });
}

std::string unicode_domain(std::string_view domain) {
  if (is_literal(domain)) return std::string(domain);
  return each_label(domain, [](std::string_view label) {
    const std::string input(label);
    if (!input.starts_with("xn--") || input.find('\0') != std::string::npos) return input;
    char* output = nullptr;
    if (idn2_to_unicode_8z8z(input.c_str(), &output, 0) != IDN2_OK) return input;
    const std::unique_ptr<char, void (*)(void*)> owned(output, idn2_free);
    // Only a Unicode label that converts back to this very label stands for it.
    const std::string unicode(output);
    return !unicode.empty() && ascii_label(unicode) == input ? unicode : input;
  });
}

bool is_login_address(std::string_view name) {
  constexpr std::size_t LONGEST = 320;  // 64 for the local part, "@", 255 for the domain
  const std::size_t at = name.rfind('@');
  if (name.size() > LONGEST || at == std::string_view::npos || at == 0 || at + 1 == name.size()) return false;
  return std::none_of(name.begin(), name.end(), [](unsigned char c) { return c <= ' ' || c == 0x7f; });
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_address(std::string_view address) {
  return with_domain(address, ascii_domain);
}

std::string unicode_address(std::string_view address) {
  return with_domain(address, unicode_domain);
}

std::string canonical_address(const Mailbox& mailbox) {
  const std::string address =
      lower_ascii(mailbox.domain ? mailbox.local_part + "@" + *mailbox.domain : mailbox.local_part);
  return address.find('@') == std::string::npos ? address : ascii_address(address);
}

}  // namespace vaneproxy
