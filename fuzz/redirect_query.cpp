// The query string of the browser's redirect to the loopback listener (code, state, error).
#include "fuzz_support.hpp"
#include "oauth_encoding.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view query = as_text(data, size);
  std::size_t decoded = 0;
  for (const auto& [key, value] : vaneproxy::oauth::parse_query(query)) decoded += key.size() + value.size();
  // Decoding only ever shortens: "%41" becomes one byte, "+" stays one.
  FUZZ_CHECK(decoded <= query.size());
  return 0;
}
