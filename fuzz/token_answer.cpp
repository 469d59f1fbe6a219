// The token endpoint's answer: its status, status line and body, read into credentials or into
// the provider's words for a refusal.
#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_support.hpp"
#include "oauth_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vaneproxy::oauth;
  FuzzedDataProvider input(data, size);
  HttpAnswer answer;
  answer.status = input.ConsumeIntegralInRange<long>(0, 999);
  answer.status_line = input.ConsumeRandomLengthString(64);
  answer.body = input.ConsumeRemainingBytesAsString();

  const nlohmann::json response = parse_object(answer.body);
  FUZZ_CHECK(response.is_object());
  static_cast<void>(provider_text(answer));

  const Clock::time_point now = std::chrono::sys_days(std::chrono::year(2024) / 5 / 1);
  Credentials credentials;
  credentials.token = "earlier";
  if (!take_grant(answer, response, now, credentials)) {
    FUZZ_CHECK(credentials.token == "earlier");
    return 0;
  }
  FUZZ_CHECK(credentials.token == response.at("access_token").get<std::string>());
  static_cast<void>(credentials.valid(now));
  return 0;
}
