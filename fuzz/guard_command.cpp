// The commands of a logged-in SMTP client as the transaction guard reads them, the AUTH command
// of the login, and the masking of credentials in the log.
#include <algorithm>
#include <array>

#include "fuzz_support.hpp"
#include "vaneproxy/log/protocol_log.hpp"
#include "vaneproxy/proto/command_line.hpp"
#include "vaneproxy/proto/smtp_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vaneproxy;
  const std::string_view line = as_text(data, size);
  const auto words = split_words(line);
  const std::string verb = words.empty() ? std::string() : command_key(words.front());

  // Only the commands that the guard checks get past it, and none with a CR that a provider
  // could take for a line end.
  const GuardStep step = guard_step(line);
  const bool passes = step == GuardStep::mail || step == GuardStep::rcpt || step == GuardStep::data ||
                      step == GuardStep::pass_and_end;
  if (passes) {
    constexpr std::array<std::string_view, 6> CHECKED = {"mail", "rcpt", "data", "rset", "noop", "quit"};
    FUZZ_CHECK(std::find(CHECKED.begin(), CHECKED.end(), verb) != CHECKED.end());
    const std::string_view content = line.ends_with("\r\n") ? line.substr(0, line.size() - 2) : line;
    FUZZ_CHECK(content.find('\r') == std::string_view::npos);
  }
  if (step == GuardStep::data) FUZZ_CHECK(command_key(line) == "data");
  if (verb == "auth" && step != GuardStep::bare_cr) FUZZ_CHECK(step == GuardStep::already_authenticated);

  // A credential never reaches the log: the initial response of AUTH, the argument of PASS.
  const std::string masked = mask_credentials(line);
  const std::size_t secret_word = verb == "auth" ? 2 : verb == "pass" ? 1 : 0;
  if (secret_word > 0 && words.size() > secret_word) {
    const auto secret_at = static_cast<std::size_t>(words[secret_word].data() - line.data());
    // Everything from the secret on is the mask, then the line end, whatever the secret was.
    FUZZ_CHECK(masked.compare(0, secret_at, line.substr(0, secret_at)) == 0);
    const std::string_view rest = std::string_view(masked).substr(secret_at);
    FUZZ_CHECK(rest == "***" || rest == "***\n" || rest == "***\r\n");
  } else {
    FUZZ_CHECK(masked == line);
  }
  if (const auto auth = auth_command(line)) {
    FUZZ_CHECK(verb == "auth");
    FUZZ_CHECK(auth->initial_response.has_value() == (words.size() > 2));
  }
  return 0;
}
