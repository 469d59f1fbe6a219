#include "vaneproxy/proto/message_summary.hpp"

#include <charconv>
#include <optional>
#include <stdexcept>
#include <unordered_set>

#include "vaneproxy/proto/base64.hpp"
#include "vaneproxy/proto/command_line.hpp"

namespace vaneproxy {
namespace {

constexpr std::string_view WHITE_SPACE = " \t\r\n";
constexpr char32_t REPLACEMENT = 0xfffd;

// The code point that begins at `i` of `bytes`, moving `i` past it; U+FFFD for a byte that
// begins no valid sequence.
char32_t next_code_point(std::string_view bytes, std::size_t& i) {
  return decode_utf8_at(bytes, i).value_or(REPLACEMENT);
}

void append_utf8(std::string& out, char32_t code) {
  const auto byte = [](char32_t bits) { return static_cast<char>(bits); };
  if (code < 0x80) {
    out += byte(code);
  } else if (code < 0x800) {
    out += byte(0xc0 | (code >> 6));
    out += byte(0x80 | (code & 0x3f));
  } else if (code < 0x10000) {
    out += byte(0xe0 | (code >> 12));
    out += byte(0x80 | ((code >> 6) & 0x3f));
    out += byte(0x80 | (code & 0x3f));
  } else {
    out += byte(0xf0 | (code >> 18));
    out += byte(0x80 | ((code >> 12) & 0x3f));
    out += byte(0x80 | ((code >> 6) & 0x3f));
    out += byte(0x80 | (code & 0x3f));
  }
}

std::string valid_utf8(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) append_utf8(out, next_code_point(bytes, i));
  return out;
}

// C0 and C1 controls: line ends and tabs among them, which a one-line label cannot show.
bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f);
}

// Embeddings, overrides and isolates reorder the text around them (behind U+202E, "gpj.exe"
// reads "exe.jpg"); the marks reorder the punctuation next to them. None is visible itself.
bool is_bidi_control(char32_t c) {
  return (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069) || c == 0x200e || c == 0x200f ||
         c == 0x061c;
}

// The text fit for a label, reading as what it is: valid UTF-8, a blank for each control
// character and line or paragraph separator, runs of blanks as one and none at the ends, and no
// bidirectional controls.
std::string display_text(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    const char32_t c = next_code_point(bytes, i);
    if (is_bidi_control(c)) continue;
    if (c == ' ' || is_control(c) || c == 0x2028 || c == 0x2029) {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      append_utf8(out, c);
    }
  }
  if (out.ends_with(' ')) out.pop_back();
  return out;
}

// Valid UTF-8 text cut to SUBJECT_LIMIT code points, "…" taking the place of the last.
std::string cut_subject(std::string text) {
  std::size_t points = 0;
  std::size_t cut_at = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) continue;  // inside a code point
    if (points == SUBJECT_LIMIT - 1) cut_at = i;
    if (++points > SUBJECT_LIMIT) {
      text.resize(cut_at);
      if (text.ends_with(' ')) text.pop_back();
      return text + "…";
    }
  }
  return text;
}

enum class Charset { UTF_8, WINDOWS_1252 };

std::optional<Charset> charset_named(std::string_view name) {
  // RFC 2231 lets a language follow the charset: "utf-8*de".
  const std::string lower = lower_ascii(name.substr(0, name.find('*')));
  // ASCII is part of UTF-8, and a word labelled US-ASCII that holds more is UTF-8 far more often
  // than anything else.
  if (lower == "utf-8" || lower == "us-ascii") return Charset::UTF_8;
  // Mail programs, like browsers, read ISO-8859-1 as windows-1252: Windows programs write its
  // quotes, dashes and euro sign (0x80 to 0x9f) under that label, where ISO-8859-1 has controls.
  if (lower == "iso-8859-1" || lower == "windows-1252") return Charset::WINDOWS_1252;
  return std::nullopt;
}

// The code points of windows-1252 0x80 to 0x9f; the five bytes it leaves undefined stand for
// the C1 controls of the same number, as in ISO-8859-1.
constexpr char32_t WINDOWS_1252_HIGH[32] = {
    0x20ac, 0x0081, 0x201a, 0x0192, 0x201e, 0x2026, 0x2020, 0x2021, 0x02c6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008d, 0x017d, 0x008f, 0x0090, 0x2018, 0x2019, 0x201c, 0x201d, 0x2022,
    0x2013, 0x2014, 0x02dc, 0x2122, 0x0161, 0x203a, 0x0153, 0x009d, 0x017e, 0x0178,
};

std::string to_utf8(std::string_view bytes, Charset charset) {
  if (charset == Charset::UTF_8) return valid_utf8(bytes);
  std::string out;
  for (const char b : bytes) {
    const unsigned char byte = b;
    append_utf8(out, byte >= 0x80 && byte < 0xa0 ? WINDOWS_1252_HIGH[byte - 0x80] : char32_t{byte});
  }
  return out;
}

std::optional<std::string> q_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '_') {
      out += ' ';
    } else if (text[i] != '=') {
      out += text[i];
    } else {
      if (text.size() - i < 3) return std::nullopt;
      const char* const hex = text.data() + i + 1;
      unsigned value = 0;
      const auto [end, error] = std::from_chars(hex, hex + 2, value, 16);
      if (error != std::errc() || end != hex + 2) return std::nullopt;
      out += static_cast<char>(value);
      i += 2;
    }
  }
  return out;
}

std::optional<std::string> b_decode(std::string_view text) {
  try {
    return base64_decode(text);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

struct EncodedWord {
  Charset charset;
  std::string bytes;   // the decoded text, in that charset
  std::size_t length;  // of the word as written
};

// The encoded word "=?charset?encoding?text?=" at the start of `text` (which begins with "=?");
// nothing when there is none, when white space stands inside it, when its charset or encoding is
// unknown, or when its text does not decode.
std::optional<EncodedWord> read_encoded_word(std::string_view text) {
  const std::size_t charset_end = text.find('?', 2);
  if (charset_end == std::string_view::npos || text.size() - charset_end < 3 || text[charset_end + 2] != '?')
    return std::nullopt;
  const std::size_t text_begin = charset_end + 3;
  const std::size_t text_end = text.find('?', text_begin);
  if (text_end == std::string_view::npos || text_end + 1 == text.size() || text[text_end + 1] != '=')
    return std::nullopt;
  if (text.substr(0, text_end).find_first_of(WHITE_SPACE) != std::string_view::npos) return std::nullopt;
  const std::optional<Charset> charset = charset_named(text.substr(2, charset_end - 2));
  if (!charset) return std::nullopt;
  const std::string_view encoded = text.substr(text_begin, text_end - text_begin);
  std::optional<std::string> bytes;
  switch (text[charset_end + 1]) {
    case 'B':
    case 'b':
      bytes = b_decode(encoded);
      break;
    case 'Q':
    case 'q':
      bytes = q_decode(encoded);
      break;
    default:
      return std::nullopt;
  }
  if (!bytes) return std::nullopt;
  return EncodedWord{*charset, std::move(*bytes), text_end + 2};
}

// The domain of the envelope sender in ASCII form; nothing for a bounce or a sender without one.
std::optional<std::string> sender_domain(std::string_view sender) {
  const std::size_t at = sender.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  return ascii_domain(sender.substr(at + 1));
}

std::string display_address(const Mailbox& mailbox) {
  if (!mailbox.domain) return display_text(mailbox.local_part);
  return display_text(mailbox.local_part + "@" + unicode_domain(*mailbox.domain));
}

}  // namespace

MessageSummary summarize_message(const MessageLines& header, const std::vector<Mailbox>& envelope_recipients,
                                 std::string_view envelope_sender) {
  MessageSummary summary;
  std::optional<std::string> subject;
  std::vector<Mailbox> to;
  std::vector<Mailbox> cc;
  for (const FieldLines& field : find_fields(header, {"Subject", "To", "Cc"})) {
    const std::string value = unfolded_value(header, field);
    if (field.name == "Subject") {
      if (!subject) subject = cut_subject(display_text(decode_encoded_words(value)));
      continue;
    }
    std::vector<Mailbox>& kind = field.name == "To" ? to : cc;
    try {
      const std::vector<Mailbox> mailboxes = read_address_list(value);
      kind.insert(kind.end(), mailboxes.begin(), mailboxes.end());
    } catch (const std::invalid_argument&) {
      // Such a message is refused before it is held; the summary just leaves the field out.
    }
  }
  summary.subject = subject.value_or("");

  const std::optional<std::string> own_domain = sender_domain(envelope_sender);
  std::unordered_set<std::string> listed;
  const auto add = [&](Recipient::Kind kind, const std::vector<Mailbox>& mailboxes) {
    for (const Mailbox& mailbox : mailboxes) {
      if (!listed.insert(canonical_address(mailbox)).second) continue;
      const bool outside = own_domain && mailbox.domain && ascii_domain(*mailbox.domain) != *own_domain;
      summary.recipients.push_back({kind, display_address(mailbox), outside});
    }
  };
  add(Recipient::TO, to);
  add(Recipient::CC, cc);
  // The envelope recipients that no To or Cc field names are those the message does not show.
  add(Recipient::BCC, envelope_recipients);
  return summary;
}

std::string decode_encoded_words(std::string_view value) {
  std::string out;
  // The bytes of adjacent encoded words in one charset are converted together: some programs
  // split a character between two words.
  std::string run;
  Charset run_charset = Charset::UTF_8;
  bool in_run = false;
  const auto end_run = [&] {
    if (in_run) out += to_utf8(run, run_charset);
    run.clear();
    in_run = false;
  };
  std::size_t copied = 0;  // value up to here is in `out` or `run`
  for (std::size_t pos = value.find("=?"); pos != std::string_view::npos; pos = value.find("=?", pos)) {
    std::optional<EncodedWord> word = read_encoded_word(value.substr(pos));
    if (!word) {
      ++pos;
      continue;
    }
    const std::string_view between = value.substr(copied, pos - copied);
    const bool joins = in_run && between.find_first_not_of(WHITE_SPACE) == std::string_view::npos;
    if (!joins || word->charset != run_charset) end_run();
    if (!joins) out += valid_utf8(between);
    run += word->bytes;
    run_charset = word->charset;
    in_run = true;
    copied = pos = pos + word->length;
  }
  end_run();
  out += valid_utf8(value.substr(copied));
  return out;
}

}  // namespace vaneproxy
