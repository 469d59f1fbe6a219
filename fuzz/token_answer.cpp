// The token endpoint's answer: its status, status line and body, read into a grant or into the
// provider's words for a refusal; a granted lifetime stays within what the clock can hold, and the
// mailbox a grant names comes from the answer's ID token, which may be any text.
#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_support.hpp"
#include "vaneproxy/oauth/token_answer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vaneproxy::oauth;
  FuzzedDataProvider input(data, size);
  HttpAnswer answer;
  answer.status = input.ConsumeIntegralInRange<long>(0, 999);
  answer.status_line = input.ConsumeRandomLengthString(64);
  answer.body = input.ConsumeRemainingBytesAsString();

  static_cast<void>(provider_text(answer));

  const Clock::time_point now = std::chrono::sys_days(std::chrono::year(2024) / 5 / 1);
  const std::optional<Grant> grant = read_grant(answer, now);
  if (!grant) return 0;
  if (grant->mailbox) FUZZ_CHECK(answer.body.find("id_token") != std::string::npos);
  if (grant->expiry) FUZZ_CHECK(*grant->expiry >= now - std::chrono::years(101) && *grant->expiry <= now + std::chrono::years(101));
  return 0;
}
