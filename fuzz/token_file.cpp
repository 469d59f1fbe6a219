// The token file: whatever it holds is either refused with the file's name or read into
// credentials that are written back and read again unchanged.
#include <stdexcept>

#include "fuzz_support.hpp"
#include "vaneproxy/config/params.hpp"
#include "vaneproxy/oauth/token_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vaneproxy;
  static const nlohmann::json config = {{"installed", {{"token_uri", "https://oauth.example.test/token"}}}};
  const std::filesystem::path file = "token-user@example.test.json";
  oauth::Credentials read;
  try {
    read = decode_token_file(as_text(data, size), file, config);
  } catch (const std::runtime_error& e) {
    FUZZ_CHECK(std::string_view(e.what()).find(file.string()) != std::string_view::npos);
    return 0;
  }
  static_cast<void>(read.valid());

  const oauth::Credentials again = decode_token_file(encode_token_file(read, DEFAULT_MODE), file, config);
  FUZZ_CHECK(again.token == read.token);
  FUZZ_CHECK(again.refresh_token == read.refresh_token);
  FUZZ_CHECK(again.expiry == read.expiry);
  FUZZ_CHECK(again.scopes == read.scopes);
  FUZZ_CHECK(again.token_uri == read.token_uri);
  return 0;
}
