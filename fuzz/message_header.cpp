// A message collected after DATA: how it is held, the To/Cc count and the removal of the agent
// header fields.
#include <fuzzer/FuzzedDataProvider.h>

#include "checks.hpp"
#include "fuzz_support.hpp"
#include "held_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vaneproxy;
  FuzzedDataProvider input(data, size);
  const std::string exclude = input.ConsumeRandomLengthString(64);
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
    for (const auto& buffer : held->buffers()) buffered.append(static_cast<const char*>(buffer.data()), buffer.size());
    FUZZ_CHECK(buffered == added);
  }

  const int count = to_cc_count(message.header(), exclude);
  FUZZ_CHECK(count >= 0);
  MessageLines header = message.header();
  remove_agent_header(header);
  FUZZ_CHECK(header.size() <= message.header().size());
  FUZZ_CHECK(to_cc_count(header, exclude) == count);
  MessageLines again = header;
  remove_agent_header(again);
  FUZZ_CHECK(again == header);
  return 0;
}
