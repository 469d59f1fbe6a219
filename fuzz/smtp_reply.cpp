// The provider's EHLO reply, line by line, and the reply that the mail client gets from it.
#include "fuzz_support.hpp"
#include "vaneproxy/proto/smtp_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vaneproxy;
  const std::vector<std::string> provider = lines_of(as_text(data, size));
  if (provider.empty()) return 0;
  static_cast<void>(ehlo_host_name(provider.front()));

  const std::vector<std::string> reply = client_ehlo_reply(provider);
  if (!provider.back().starts_with("250")) {
    FUZZ_CHECK(reply == provider);
    return 0;
  }
  // The provider's first line, the proxy's AUTH line, then what is left of the others.
  FUZZ_CHECK(reply.size() >= 2 && reply.size() <= provider.size() + 1);
  FUZZ_CHECK(reply[1].substr(4) == "AUTH PLAIN LOGIN\r\n");
  for (std::size_t i = 0; i < reply.size(); ++i)
    FUZZ_CHECK(reply[i].starts_with(i + 1 < reply.size() ? "250-" : "250 "));
  return 0;
}
