// The block-list text of the settings and the match of a recipient against it.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>

#include "checks.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vaneproxy;
  FuzzedDataProvider input(data, size);
  const std::string text = input.ConsumeRandomLengthString();
  std::string address = input.ConsumeRemainingBytesAsString();
  std::transform(address.begin(), address.end(), address.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });

  const std::optional<BlockList> list = parse_block_list(text);
  FUZZ_CHECK(list.has_value() == !text.empty());
  if (!list) return 0;
  static_cast<void>(is_blocked(address, *list));
  for (const BlockEntry& entry : *list) {
    FUZZ_CHECK(!entry.entry.empty());
    FUZZ_CHECK(entry.entry.find_first_of(" \t\r\n\v\f,") == std::string::npos);
    FUZZ_CHECK(std::none_of(entry.entry.begin(), entry.entry.end(),
                            [](char c) { return c >= 'A' && c <= 'Z'; }));
    // An entry always blocks the address that it names, and a suffix entry what ends with it.
    FUZZ_CHECK(is_blocked(entry.entry, *list));
    if (!entry.exact) FUZZ_CHECK(is_blocked(address + entry.entry, *list));
  }
  return 0;
}
