// The login answers of the mail client: AUTH PLAIN's response and AUTH LOGIN's user name, both
// Base64, and the XOAUTH2 response built from what they yield.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <stdexcept>

#include "fuzz_support.hpp"
#include "vaneproxy/proto/base64.hpp"
#include "vaneproxy/proto/command_line.hpp"
#include "vaneproxy/proto/smtp_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vaneproxy;
  try {
    static_cast<void>(plain_auth_user(as_text(data, size)));
  } catch (const std::invalid_argument&) {
  }
  try {
    static_cast<void>(base64_decode(as_text(data, size)));
  } catch (const std::invalid_argument&) {
  }

  // A well-formed PLAIN response yields its authentication identity, whatever the others hold.
  FuzzedDataProvider input(data, size);
  const std::string authzid = input.ConsumeRandomLengthString();
  const std::string authcid = input.ConsumeRandomLengthString();
  const std::string password = input.ConsumeRemainingBytesAsString();
  const std::string message = authzid + '\0' + authcid + '\0' + password;
  if (std::count(message.begin(), message.end(), '\0') == 2)
    FUZZ_CHECK(plain_auth_user(base64_encode(message)) == authcid);

  FUZZ_CHECK(base64_decode(xoauth2_response(authcid, password)) ==
             "user=" + authcid + "\x01" "auth=Bearer " + password + "\x01\x01");
  return 0;
}
