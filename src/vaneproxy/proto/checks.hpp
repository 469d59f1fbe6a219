// Recipient and header checks of outgoing mail. Everything works on bytes and keeps no state.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vaneproxy/proto/addresses.hpp"

namespace vaneproxy {

struct BlockEntry {
  std::string entry;  // lower-cased, non-empty
  bool exact;         // true: the whole address; false: a suffix of the address
  // The entry as it compares with canonical addresses: its domain part (after its last "@", or
  // all of it when it has none) in IDNA ASCII form, and an exact entry's local part unquoted.
  std::string ascii_entry;
  std::string unicode_entry;  // ascii_entry with its A-labels in Unicode form
};
using BlockList = std::vector<BlockEntry>;

// One message as collected after DATA: each line with its own line end, the last ".\r\n".
using MessageLines = std::vector<std::string>;

inline constexpr std::string_view DEFAULT_BLOCK_LIST = "@gmial.com";

// The lines of one header field: its first line and its continuation lines.
struct FieldLines {
  std::string_view name;  // as the caller spelled it
  std::size_t begin, end;
};

// The fields of the header with one of the given names (in any case, blanks allowed before the
// colon as in the obsolete syntax, which servers still read), in order. The header part ends at
// the first empty line, or at the end of the message when there is none; a line that begins
// with a blank or a tab continues the field before it.
std::vector<FieldLines> find_fields(const MessageLines& data, std::initializer_list<std::string_view> names);

// The field's value after its colon, unfolded: the line ends between its lines removed.
std::string unfolded_value(const MessageLines& data, const FieldLines& field);

// The block-list text as an ordered list of entries; nothing at all for an empty text.
std::optional<BlockList> parse_block_list(std::string_view block_list);

// The recipient of an RCPT line ("RCPT TO:<path> parameters\r\n") as the receiving server reads
// it: source route dropped. Nothing when the line has no colon. std::invalid_argument when
// nothing but white space follows the colon, when the line holds a control character, or when
// the path cannot be read.
std::optional<Mailbox> rcpt_mailbox(std::string_view line);

// The recipient of an RCPT line as rcpt_mailbox reads it, spelled as canonical_address does: source route dropped, local part unquoted, lower-cased,
// domain in IDNA ASCII form. Nothing when the line has no colon. std::invalid_argument when
// nothing but white space follows the colon, or when the path cannot be read.
std::optional<std::string> rcpt_address(std::string_view line);

// Whether a recipient address (as rcpt_address gives it) matches an entry of the list. The
// domain compares in both IDNA forms: an entry written in Unicode blocks its ASCII form too, and
// the other way round.
bool is_blocked(std::string_view address, const BlockList& list);

// A To or Cc field that is no readable address list: how many it names cannot be known.
class UnreadableAddressField : public std::runtime_error {
 public:
  UnreadableAddressField(std::string field, const std::string& reason);
  // "To" or "Cc", whatever the spelling in the message.
  const std::string& field() const { return field_; }

 private:
  std::string field_;
};

// The number of mailboxes in the To and Cc fields of the header, group members included, less
// those that an entry of `exclude` (entries as in the block list) matches. UnreadableAddressField
// for the first of those fields that cannot be read.
int to_cc_count(const MessageLines& data, std::string_view exclude);

// Removes the User-Agent and X-Mailer fields, with their continuation lines, in place.
void remove_agent_header(MessageLines& data);

}  // namespace vaneproxy
