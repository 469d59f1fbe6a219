#include "vaneproxy/proto/checks.hpp"

#include <algorithm>
#include <initializer_list>

#include "vaneproxy/proto/addresses.hpp"

namespace vaneproxy {
namespace {

constexpr std::string_view WHITE_SPACE = " \t\r\n\v\f";
constexpr std::string_view HEADER_END = "\r\n";

// Lower-cases s, turns each byte of `separators` into a blank and splits at runs of white space.
std::vector<std::string> split_words(std::string_view s, std::string_view separators) {
  std::string text = lower_ascii(s);
  for (char& c : text)
    if (separators.find(c) != std::string_view::npos) c = ' ';
  std::vector<std::string> words;
  std::size_t pos = 0;
  while ((pos = text.find_first_not_of(WHITE_SPACE, pos)) != std::string::npos) {
    std::size_t end = std::min(text.find_first_of(WHITE_SPACE, pos), text.size());
    words.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return words;
}

// The entry as it compares with canonical addresses. An exact entry is read as the recipient of
// an RCPT line would be, so that "\"boss\"@example.com" names boss@example.com; for one that reads
// as no address, and for any other entry, only the domain part changes.
std::string ascii_entry(const std::string& word, bool exact) {
  if (exact) {
    try {
      return canonical_address(read_path(word));
    } catch (const std::invalid_argument&) {
      // Compared as written, as it always was.
    }
  }
  return ascii_address(word);
}

// A full address is exact; "@domain", a bare domain and anything that begins with "." match as
// suffixes. The block list and the To/Cc exclusion list share this rule.
BlockEntry make_entry(std::string word) {
  std::size_t at = word.find('@');
  bool exact = at != std::string::npos && at > 0 && word.front() != '.';
  std::string ascii = ascii_entry(word, exact);
  std::string unicode = unicode_address(ascii);
  return BlockEntry{std::move(word), exact, std::move(ascii), std::move(unicode)};
}

bool matches(std::string_view address, bool exact, std::string_view entry) {
  return exact ? address == entry : address.ends_with(entry);
}

bool starts_field(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || lower_ascii(line.substr(0, name.size())) != lower_ascii(name))
    return false;
  // Blanks before the colon are the obsolete syntax, which servers still read as the field.
  const std::size_t colon = line.find_first_not_of(" \t", name.size());
  return colon != std::string_view::npos && line[colon] == ':';
}

}  // namespace

std::vector<FieldLines> find_fields(const MessageLines& data, std::initializer_list<std::string_view> names) {
  std::vector<FieldLines> fields;
  bool in_field = false;
  for (std::size_t i = 0; i < data.size() && data[i] != HEADER_END; ++i) {
    const std::string& line = data[i];
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      if (in_field) fields.back().end = i + 1;
      continue;
    }
    const auto name =
        std::find_if(names.begin(), names.end(), [&](std::string_view n) { return starts_field(line, n); });
    in_field = name != names.end();
    if (in_field) fields.push_back({*name, i, i + 1});
  }
  return fields;
}

std::string unfolded_value(const MessageLines& data, const FieldLines& field) {
  std::string value;
  for (std::size_t i = field.begin; i < field.end; ++i) {
    std::string_view line = data[i];
    if (i == field.begin) line.remove_prefix(line.find(':') + 1);
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    value += line;
  }
  return value;
}


std::optional<BlockList> parse_block_list(std::string_view block_list) {
  if (block_list.empty()) return std::nullopt;
  BlockList list;
  for (std::string& word : split_words(block_list, ",\r\n")) list.push_back(make_entry(std::move(word)));
  return list;
}

std::optional<Mailbox> rcpt_mailbox(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(colon + 1);
  if (rest.find_first_not_of(WHITE_SPACE) == std::string_view::npos)
    throw std::invalid_argument("No address after the colon");
  if (rest.ends_with('\n')) rest.remove_suffix(1);
  if (rest.ends_with('\r')) rest.remove_suffix(1);
  // A server refuses a command with control characters: reading past them could only end in
  // another address than the one it would have read.
  const auto is_control = [](char c) {
    return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f;
  };
  if (std::any_of(rest.begin(), rest.end(), is_control))
    throw std::invalid_argument("Control character in the command");
  rest.remove_prefix(rest.find_first_not_of(" \t"));
  try {
    return read_path(rest);
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(std::string(e.what()) + " in the recipient address");
  }
}

std::optional<std::string> rcpt_address(std::string_view line) {
  const std::optional<Mailbox> mailbox = rcpt_mailbox(line);
  if (!mailbox) return std::nullopt;
  return canonical_address(*mailbox);
}

bool is_blocked(std::string_view address, const BlockList& list) {
  const std::string ascii = ascii_address(address);
  const std::string unicode = unicode_address(ascii);
  return std::any_of(list.begin(), list.end(), [&](const BlockEntry& entry) {
    return matches(ascii, entry.exact, entry.ascii_entry) ||
           matches(unicode, entry.exact, entry.unicode_entry);
  });
}

UnreadableAddressField::UnreadableAddressField(std::string field, const std::string& reason)
    : std::runtime_error(reason + " in the " + field + " field"), field_(std::move(field)) {}

int to_cc_count(const MessageLines& data, std::string_view exclude) {
  const BlockList excluded = parse_block_list(exclude).value_or(BlockList{});
  int count = 0;
  for (const FieldLines& field : find_fields(data, {"To", "Cc"})) {
    std::vector<Mailbox> mailboxes;
    try {
      mailboxes = read_address_list(unfolded_value(data, field));
    } catch (const std::invalid_argument& e) {
      throw UnreadableAddressField(std::string(field.name), e.what());
    }
    // The canonical spelling costs IDNA conversions: only when there is a list to compare it with.
    count += static_cast<int>(std::count_if(mailboxes.begin(), mailboxes.end(), [&](const Mailbox& mailbox) {
      return excluded.empty() || !is_blocked(canonical_address(mailbox), excluded);
    }));
  }
  return count;
}

void remove_agent_header(MessageLines& data) {
  const std::vector<FieldLines> fields = find_fields(data, {"User-Agent", "X-Mailer"});
  for (auto it = fields.rbegin(); it != fields.rend(); ++it)
    data.erase(data.begin() + static_cast<std::ptrdiff_t>(it->begin),
               data.begin() + static_cast<std::ptrdiff_t>(it->end));
}

}  // namespace vaneproxy
