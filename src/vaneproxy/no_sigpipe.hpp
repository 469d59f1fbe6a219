// Keeps a write to a socket whose peer has gone from raising SIGPIPE on the calling thread.
#pragma once

#include <signal.h>

namespace vaneproxy {

// OpenSSL writes to the provider's socket with write(2), not with send(MSG_NOSIGNAL) as Asio
// does: a provider that has gone would raise SIGPIPE, whose default action ends the whole
// program. While this object lives, SIGPIPE is blocked on the thread that made it, so such a
// write fails with EPIPE instead; on the way out a SIGPIPE left pending is taken off the thread
// before its earlier mask returns.
class NoSigpipe {
 public:
  NoSigpipe();
  ~NoSigpipe();
  NoSigpipe(const NoSigpipe&) = delete;
  NoSigpipe& operator=(const NoSigpipe&) = delete;

 private:
  sigset_t earlier_;
};

}  // namespace vaneproxy
