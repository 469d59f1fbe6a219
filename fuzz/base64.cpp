// Base64 both ways: any bytes survive the round trip, also with the line breaks and blanks that
// mail clients put in, and decoding any text either fails cleanly or is stable.
#include <stdexcept>

#include "fuzz_support.hpp"
#include "vaneproxy/proto/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vaneproxy;
  const std::string_view bytes = as_text(data, size);

  const std::string encoded = base64_encode(bytes);
  FUZZ_CHECK(encoded.size() == (bytes.size() + 2) / 3 * 4);
  FUZZ_CHECK(base64_decode(encoded) == bytes);
  std::string wrapped;
  for (std::size_t i = 0; i < encoded.size(); i += 76) wrapped += encoded.substr(i, 76) + "\r\n ";
  FUZZ_CHECK(base64_decode(wrapped) == bytes);

  try {
    const std::string decoded = base64_decode(bytes);
    FUZZ_CHECK(base64_decode(base64_encode(decoded)) == decoded);
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
