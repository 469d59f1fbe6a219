#include "vaneproxy/platform/console_stop.hpp"

#include <windows.h>

#include <mutex>
#include <stdexcept>
#include <system_error>

namespace vaneproxy {
namespace {

std::mutex handler_mutex;
std::function<void()> installed_stop;  // guarded by handler_mutex

BOOL WINAPI on_control(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return FALSE;
  }
  {
    std::lock_guard lock(handler_mutex);
    if (!installed_stop) return FALSE;
    installed_stop();
  }
  // For these Windows ends the process as soon as the handler returns; the return from main
  // ends it too, after the engine has stopped, and ends this thread with it.
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) ::Sleep(INFINITE);
  return TRUE;
}

}  // namespace

ConsoleStop::ConsoleStop(std::function<void()> stop) {
  {
    std::lock_guard lock(handler_mutex);
    if (installed_stop) throw std::logic_error("A console stop handler is installed already");
    installed_stop = std::move(stop);
  }
  if (!::SetConsoleCtrlHandler(on_control, TRUE)) {
    const DWORD error = ::GetLastError();
    std::lock_guard lock(handler_mutex);
    installed_stop = nullptr;
    throw std::system_error(static_cast<int>(error), std::system_category(), "Cannot watch the console's stop requests");
  }
}

ConsoleStop::~ConsoleStop() {
  ::SetConsoleCtrlHandler(on_control, FALSE);
  // A request that came just before waits here for its call to end.
  std::lock_guard lock(handler_mutex);
  installed_stop = nullptr;
}

}  // namespace vaneproxy
