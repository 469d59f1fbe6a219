#include "no_sigpipe.hpp"

#include <pthread.h>

#include <ctime>

namespace vaneproxy {
namespace {

sigset_t only_sigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}

}  // namespace

NoSigpipe::NoSigpipe() {
  const sigset_t set = only_sigpipe();
  pthread_sigmask(SIG_BLOCK, &set, &earlier_);
}

NoSigpipe::~NoSigpipe() {
  if (sigismember(&earlier_, SIGPIPE)) return;  // it was blocked before: leave it as it was
  const sigset_t set = only_sigpipe();
  const timespec now{};
  while (sigtimedwait(&set, nullptr, &now) == SIGPIPE) {
  }
  pthread_sigmask(SIG_SETMASK, &earlier_, nullptr);
}

}  // namespace vaneproxy
