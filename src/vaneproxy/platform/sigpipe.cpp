#include "vaneproxy/platform/sigpipe.hpp"

#include <signal.h>

namespace vaneproxy {

void ignore_sigpipe() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

}  // namespace vaneproxy
