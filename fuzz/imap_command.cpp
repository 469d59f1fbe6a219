// The IMAP commands of a mail client before its login: whole commands with their literals, the
// literal a line announces, and the log's rendering of a login.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>

#include "fuzz_support.hpp"
#include "vaneproxy/proto/imap_text.hpp"

namespace {

std::string quoted(const std::string& value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// As a client sends it: a literal when the value cannot be a quoted string.
std::string argument(const std::string& value, bool as_literal) {
  if (as_literal || value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
    return "{" + std::to_string(value.size()) + "+}\r\n" + value;
  return quoted(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vaneproxy;
  const std::string_view text = as_text(data, size);
  // Whatever comes, a syntax error is the only failure.
  try {
    static_cast<void>(parse_imap_command(text));
  } catch (const ImapSyntaxError&) {
  }
  for (const std::string& line : lines_of(text)) {
    try {
      static_cast<void>(announced_literal(line));
    } catch (const ImapSyntaxError&) {
    }
  }

  // A login built from any user name and password without NUL reads back as exactly them, and
  // its log line keeps the user name and hides the password.
  FuzzedDataProvider input(data, size);
  const bool user_literal = input.ConsumeBool();
  const bool password_literal = input.ConsumeBool();
  const std::string user = input.ConsumeRandomLengthString();
  const std::string password = input.ConsumeRemainingBytesAsString();
  if (user.find('\0') != std::string::npos || password.find('\0') != std::string::npos) return 0;
  const std::string command =
      "t1 LOGIN " + argument(user, user_literal) + " " + argument(password, password_literal) + "\r\n";
  const ImapCommand parsed = parse_imap_command(command);
  FUZZ_CHECK(parsed.tag == "t1" && parsed.name == "LOGIN");
  FUZZ_CHECK(parsed.arguments == (std::vector<std::string>{user, password}));
  FUZZ_CHECK(logged_imap_command(parsed, command) == "t1 LOGIN " + quoted(user) + " ***\r\n");
  return 0;
}
