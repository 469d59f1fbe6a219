// The block-list text of the settings, the recipient of an RCPT line and the match of one
// against the other.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "fuzz_support.hpp"
#include "vaneproxy/proto/addresses.hpp"
#include "vaneproxy/proto/checks.hpp"

namespace {

using namespace vaneproxy;

constexpr std::string_view SEPARATORS = " \t\r\n\v\f,";

bool has_capital(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

std::string upper_ascii(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
  return s;
}

// The recipient of an RCPT line; nothing when the line has none or it cannot be read.
std::optional<std::string> recipient(std::string_view line) {
  try {
    return rcpt_address(line);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

// Whether the address reads as it is written: a local part of atoms and dots, and after an "@" a
// domain of labels. (A local part in quotes may hold anything, an "@" too.)
bool needs_no_quotes(std::string_view address) {
  const std::size_t at = address.find('@');
  const std::string_view local = address.substr(0, at);
  if (local.find_first_of(" \t\"\\()<>[]:;,") != std::string_view::npos) return false;
  if (at == std::string_view::npos) return true;
  const std::string_view domain = address.substr(at + 1);
  return !local.empty() && !domain.empty() && !domain.starts_with('.') && !domain.ends_with('.') &&
         domain.find("..") == std::string_view::npos && std::all_of(domain.begin(), domain.end(), [](char c) {
           return static_cast<unsigned char>(c) >= 0x80 || std::isalnum(static_cast<unsigned char>(c)) ||
                  c == '-' || c == '_' || c == '.';
         });
}

void check_recipient(const std::string& address, const std::optional<BlockList>& list) {
  FUZZ_CHECK(!has_capital(address));
  // The domain is in ASCII form already; a local part alone ("postmaster") is left as it is.
  if (address.find('@') != std::string::npos) FUZZ_CHECK(ascii_address(address) == address);
  const std::string unicode = unicode_address(address);
  // Both IDNA forms of a recipient match the same entries.
  if (list) FUZZ_CHECK(is_blocked(address, *list) == is_blocked(unicode, *list));

  if (needs_no_quotes(address)) FUZZ_CHECK(recipient("RCPT TO:<" + address + ">\r\n") == address);

  // Written into the block list, in either form, it blocks the recipient.
  if (address.empty() || address.find_first_of(SEPARATORS) != std::string::npos ||
      address.find_first_of("\"\\") != std::string::npos)
    return;
  FUZZ_CHECK(is_blocked(address, parse_block_list(address).value()));
  FUZZ_CHECK(is_blocked(address, parse_block_list(unicode).value()));
  FUZZ_CHECK(is_blocked(unicode, parse_block_list(address).value()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string text = input.ConsumeRandomLengthString();
  const std::string line = input.ConsumeRemainingBytesAsString();

  const std::optional<BlockList> list = parse_block_list(text);
  FUZZ_CHECK(list.has_value() == !text.empty());

  const std::optional<std::string> address = recipient(line);
  // Capital letters anywhere in the line name the same recipient.
  FUZZ_CHECK(recipient(upper_ascii(line)) == address);
  if (address) check_recipient(*address, list);

  if (!list) return 0;
  const std::string prefix = lower_ascii(line);
  for (const BlockEntry& entry : *list) {
    FUZZ_CHECK(!entry.entry.empty());
    FUZZ_CHECK(entry.entry.find_first_of(SEPARATORS) == std::string::npos);
    FUZZ_CHECK(!has_capital(entry.entry) && !has_capital(entry.ascii_entry));
    // An entry always blocks the address that it names, in either form, and a suffix entry what
    // ends with it after a label of its own.
    FUZZ_CHECK(is_blocked(entry.ascii_entry, *list));
    FUZZ_CHECK(is_blocked(entry.unicode_entry, *list));
    if (!entry.exact)
      FUZZ_CHECK(is_blocked(prefix + (entry.entry.starts_with('@') ? "" : ".") + entry.entry, *list));
  }
  return 0;
}
