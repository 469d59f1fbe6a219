// A console program's text in UTF-8 on Windows. The console shows the bytes that it is given in
// its own code page, an OEM one as a rule: the help and the error messages, whose paths and user
// names may go beyond ASCII, would come out garbled. The code page belongs to the console, which
// the program shares with the shell that started it, so the old one comes back at the end.
#pragma once

#ifdef _WIN32
#include <windows.h>

namespace vaneproxy {

class Utf8Console {
 public:
  Utf8Console() : previous_(::GetConsoleOutputCP()) {
    if (previous_ != 0) ::SetConsoleOutputCP(CP_UTF8);  // 0: no console to set
  }
  ~Utf8Console() {
    if (previous_ != 0) ::SetConsoleOutputCP(previous_);
  }
  Utf8Console(const Utf8Console&) = delete;
  Utf8Console& operator=(const Utf8Console&) = delete;

 private:
  UINT previous_;
};

}  // namespace vaneproxy
#endif
