// Recipient and header checks of outgoing mail. Everything works on bytes and keeps no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vaneproxy {

struct BlockEntry {
  std::string entry;  // lower-cased, non-empty
  bool exact;         // true: the whole address; false: a suffix of the address
};
using BlockList = std::vector<BlockEntry>;

// One message as collected after DATA: each line with its own line end, the last ".\r\n".
using MessageLines = std::vector<std::string>;

inline constexpr std::string_view DEFAULT_BLOCK_LIST = "@gmial.com";

// The block-list text as an ordered list of entries; nothing at all for an empty text.
std::optional<BlockList> parse_block_list(std::string_view block_list);

// Whether a recipient address (already lower-cased) matches an entry of the list.
bool is_blocked(std::string_view address, const BlockList& list);

// The number of addresses in the To and Cc fields of the header, less the excluded ones.
int to_cc_count(const MessageLines& data, std::string_view exclude);

// Removes the User-Agent and X-Mailer fields, with their continuation lines, in place.
void remove_agent_header(MessageLines& data);

}  // namespace vaneproxy
