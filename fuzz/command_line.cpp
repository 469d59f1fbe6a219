// POP3 and SMTP command lines from the mail client: the command key, the words, the HTTP test,
// the MAIL/RCPT address, the envelope-sender rewrite and the UTF-8 check of user names.
#include <algorithm>
#include <stdexcept>

#include "fuzz_support.hpp"
#include "vaneproxy/proto/command_line.hpp"
#include "vaneproxy/proto/smtp_text.hpp"

namespace {

bool is_space(char c) { return std::string_view(" \t\r\n\v\f").find(c) != std::string_view::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vaneproxy;
  const std::string_view line = as_text(data, size);

  const std::string key = command_key(line);
  FUZZ_CHECK(key.size() <= line.size());
  FUZZ_CHECK(key.empty() || !is_space(key.back()));
  FUZZ_CHECK(std::none_of(key.begin(), key.end(), [](char c) { return c >= 'A' && c <= 'Z'; }));

  for (std::string_view word : split_words(line)) {
    FUZZ_CHECK(!word.empty());
    FUZZ_CHECK(std::none_of(word.begin(), word.end(), is_space));
  }
  static_cast<void>(is_http_line(line));

  try {
    if (const auto address = address_after_colon(line)) {
      FUZZ_CHECK(!address->starts_with('<') && !address->ends_with('>'));
      FUZZ_CHECK(rewrite_env_from(line, "user@example.test").starts_with("MAIL FROM:<user@example.test>"));
    } else {
      FUZZ_CHECK(rewrite_env_from(line, "user@example.test") == line);
    }
  } catch (const std::invalid_argument&) {
    // Nothing but white space after the colon: the session answers with its failure reply.
  }

  try {
    require_utf8(line, "User name");
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
