#include "vaneproxy/platform/sigpipe.hpp"

#ifndef _WIN32
#include <signal.h>
#endif

namespace vaneproxy {

void ignore_sigpipe() {
#ifdef _WIN32
  // Windows has no SIGPIPE: a send on a connection whose peer has gone fails with an error
  // (WSAECONNRESET, WSAECONNABORTED), whoever sends it, OpenSSL included.
#else
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
#endif
}

}  // namespace vaneproxy
