#include "checks.hpp"

#include <algorithm>
#include <initializer_list>

namespace vaneproxy {
namespace {

constexpr std::string_view WHITE_SPACE = " \t\r\n\v\f";
constexpr std::string_view HEADER_END = "\r\n";

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// ASCII letters only: the bytes of a UTF-8 sequence must come through untouched.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) { return lower_ascii(c); });
  return out;
}

bool starts_with_nocase(std::string_view line, std::string_view lower_prefix) {
  if (line.size() < lower_prefix.size()) return false;
  return std::equal(lower_prefix.begin(), lower_prefix.end(), line.begin(),
                    [](char p, char c) { return p == lower_ascii(c); });
}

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

// A full address is exact; "@domain", a bare domain and anything that begins with "." match as
// suffixes. The block list and the To/Cc exclusion list share this rule.
BlockEntry make_entry(std::string word) {
  std::size_t at = word.find('@');
  bool exact = at != std::string::npos && at > 0 && word.front() != '.';
  return BlockEntry{std::move(word), exact};
}

bool matches(std::string_view address, const BlockEntry& entry) {
  return entry.exact ? address == entry.entry : address.ends_with(entry.entry);
}

// Positions of the header lines that belong to fields with one of the given (lower-case,
// colon-terminated) names, folded continuation lines included. The header part ends at the
// first empty line, or at the end of the message when there is none.
std::vector<std::size_t> field_lines(const MessageLines& data,
                                     std::initializer_list<std::string_view> names) {
  std::vector<std::size_t> positions;
  bool in_field = false;
  for (std::size_t i = 0; i < data.size() && data[i] != HEADER_END; ++i) {
    const std::string& line = data[i];
    bool continuation = !line.empty() && (line.front() == ' ' || line.front() == '\t');
    if (!(in_field && continuation))
      in_field = std::any_of(names.begin(), names.end(),
                             [&](std::string_view name) { return starts_with_nocase(line, name); });
    if (in_field) positions.push_back(i);
  }
  return positions;
}

}  // namespace

std::optional<BlockList> parse_block_list(std::string_view block_list) {
  if (block_list.empty()) return std::nullopt;
  BlockList list;
  for (std::string& word : split_words(block_list, ",\r\n")) list.push_back(make_entry(std::move(word)));
  return list;
}

bool is_blocked(std::string_view address, const BlockList& list) {
  return std::any_of(list.begin(), list.end(),
                     [&](const BlockEntry& entry) { return matches(address, entry); });
}

int to_cc_count(const MessageLines& data, std::string_view exclude) {
  std::string collected;
  for (std::size_t i : field_lines(data, {"to:", "cc:"})) collected += data[i];

  std::vector<std::string> addresses;
  for (std::string& word : split_words(collected, ",<>\r\n"))
    if (word.find('@') != std::string::npos && word.find_first_of("\"\\") == std::string::npos)
      addresses.push_back(std::move(word));

  for (std::string& word : split_words(exclude, ",")) {
    BlockEntry entry = make_entry(std::move(word));
    std::erase_if(addresses, [&](const std::string& address) { return matches(address, entry); });
  }
  return static_cast<int>(addresses.size());
}

void remove_agent_header(MessageLines& data) {
  std::vector<std::size_t> positions = field_lines(data, {"user-agent:", "x-mailer:"});
  for (auto it = positions.rbegin(); it != positions.rend(); ++it)
    data.erase(data.begin() + static_cast<std::ptrdiff_t>(*it));
}

}  // namespace vaneproxy
