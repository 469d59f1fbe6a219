// The client configuration document, read through a file as the program reads the one that the
// user chooses: the identity, scopes, servers with their ports and the redirect port.
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "fuzz_support.hpp"
#include "vaneproxy/config/params.hpp"

namespace {

const std::string& document_path() {
  static const std::string path = [] {
    char name[] = "/tmp/fuzz-client-config-XXXXXX";
    const int fd = ::mkstemp(name);
    FUZZ_CHECK(fd >= 0);
    ::close(fd);
    return std::string(name);
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vaneproxy;
  std::ofstream(document_path(), std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  try {
    const Params parameters(document_path());
    FUZZ_CHECK(parameters.client_config.contains("installed"));
    static_cast<void>(parameters.info());
  } catch (const std::runtime_error&) {
    // A document that the program refuses, with a message that says why.
  }
  return 0;
}
