// A message collected after DATA: how it is held, the To/Cc count and the removal of the agent
// header fields.
#include <fuzzer/FuzzedDataProvider.h>

#include <variant>

#include "fuzz_support.hpp"
#include "vaneproxy/proto/checks.hpp"
#include "vaneproxy/proto/held_message.hpp"

namespace {

using namespace vaneproxy;

// The To/Cc count, or the name of the field that could not be read.
std::variant<int, std::string> counted(const MessageLines& header, const std::string& exclude) {
  try {
    const int count = to_cc_count(header, exclude);
    FUZZ_CHECK(count >= 0);
    return count;
  } catch (const UnreadableAddressField& e) {
    FUZZ_CHECK(e.field() == "To" || e.field() == "Cc");
    return e.field();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string exclude = input.ConsumeRandomLengthString(64);
  const std::string more_exclude = input.ConsumeRandomLengthString(64);
  const std::string text = input.ConsumeRemainingBytesAsString();

  HeldMessage message;
  std::string added;
  for (const std::string& line : lines_of(text)) {
    const auto [taken, ended] = message.add(line);
    FUZZ_CHECK(taken == line.size());
    added += line;
    if (ended) break;
  }
  // The same bytes in one piece: the same message, and nothing after the line that ends it.
  HeldMessage at_once;
  FUZZ_CHECK(at_once.add(text).taken == added.size());
  FUZZ_CHECK(at_once.header() == message.header());
  // What leaves is exactly what came, line by line and as the buffers of one write.
  for (HeldMessage* held : {&message, &at_once}) {
    std::string visited;
    held->for_each_line([&](std::string_view line) { visited += line; });
    FUZZ_CHECK(visited == added);
    std::string buffered;
    for (const auto& buffer : held->buffers())
      buffered.append(static_cast<const char*>(buffer.data()), buffer.size());
    FUZZ_CHECK(buffered == added);
  }

  const auto count = counted(message.header(), exclude);
  MessageLines header = message.header();
  remove_agent_header(header);
  FUZZ_CHECK(header.size() <= message.header().size());
  FUZZ_CHECK(counted(header, exclude) == count);
  MessageLines again = header;
  remove_agent_header(again);
  FUZZ_CHECK(again == header);

  // One more exclusion entry only takes addresses away; whether a field reads does not change.
  const auto fewer = counted(message.header(), exclude + "," + more_exclude);
  const int* count_n = std::get_if<int>(&count);
  const int* fewer_n = std::get_if<int>(&fewer);
  FUZZ_CHECK(count_n ? fewer_n && *fewer_n <= *count_n : fewer == count);

  // One more mailbox, in a field of its own, counts once more unless an entry excludes it. The
  // field after it takes any continuation lines that the message begins with.
  const std::string more = "Cc: \"One, More\" (new) <added@Mailbox.invalid>\r\n";
  MessageLines longer = message.header();
  longer.insert(longer.begin(), {more, "X-Fuzz: ends a fold\r\n"});
  const bool excluded = is_blocked("added@mailbox.invalid", parse_block_list(exclude).value_or(BlockList{}));
  const auto one_more = counted(longer, exclude);
  FUZZ_CHECK(count_n ? one_more == decltype(count)(*count_n + (excluded ? 0 : 1)) : one_more == count);
  return 0;
}
