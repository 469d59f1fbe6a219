// What a local browser sends to the loopback listener: the query string of its redirect (code,
// state, error), and the request head as a whole, which asks for the redirect, the start page or
// neither.
#include "fuzz_support.hpp"
#include "vaneproxy/oauth/encoding.hpp"
#include "vaneproxy/oauth/redirect.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vaneproxy::oauth;
  const std::string_view text = as_text(data, size);
  std::size_t decoded = 0;
  for (const auto& [key, value] : parse_query(text)) decoded += key.size() + value.size();
  // Decoding only ever shortens: "%41" becomes one byte, "+" stays one.
  FUZZ_CHECK(decoded <= text.size());

  // A request is the redirect or the start page, never both: the start page must not reach the
  // flow that ends the authorization.
  FUZZ_CHECK(!(redirect_query(text) && asks_for_start_page(text)));
  return 0;
}
