// A console program's stop request on Windows, where POSIX systems send SIGINT or SIGTERM (see
// block_stop_signals): Ctrl+C, Ctrl+Break, and the closing of the console window.
#pragma once

#ifdef _WIN32
#include <functional>

namespace vaneproxy {

// While it lives, `stop` is called on each such request, on a thread that the system starts for
// it; it must be safe to call from any thread. Windows ends the process soon after the window
// is closed: the request's thread then waits, so that the program's own end (the return from
// main) can still come first. The destructor returns when no call of `stop` is running any more.
// One at a time.
class ConsoleStop {
 public:
  explicit ConsoleStop(std::function<void()> stop);
  ~ConsoleStop();
  ConsoleStop(const ConsoleStop&) = delete;
  ConsoleStop& operator=(const ConsoleStop&) = delete;
};

}  // namespace vaneproxy
#endif
