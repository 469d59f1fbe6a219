#include "vaneproxy/log/output.hpp"

#include <cstdio>
#include <string>
#ifdef _WIN32
#include <windows.h>

#include <algorithm>
#else
#include <unistd.h>
#endif

#include "vaneproxy/platform/published.hpp"

namespace vaneproxy {
namespace {

Published<OutputTarget> current_target;
Published<ErrorListener> current_error_listener;

#ifdef _WIN32
// The console's own code page is seldom UTF-8: it is written in UTF-16, which it shows whatever
// its code page. A pipe or a file gets the bytes as they are, UTF-8.
void write_stdout(std::string_view piece) {
  // The most that one WriteConsoleW took on older systems.
  constexpr std::size_t CONSOLE_WRITE_LIMIT = 8192;
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE || piece.empty()) return;
  DWORD mode = 0;
  if (::GetConsoleMode(out, &mode)) {
    // Bytes that are not UTF-8 show as U+FFFD.
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, piece.data(), static_cast<int>(piece.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, piece.data(), static_cast<int>(piece.size()), wide.data(), size);
    for (std::wstring_view rest = wide; !rest.empty();) {
      DWORD written = 0;
      const auto part = static_cast<DWORD>(std::min(rest.size(), CONSOLE_WRITE_LIMIT));
      if (!::WriteConsoleW(out, rest.data(), part, &written, nullptr) || written == 0) return;
      rest.remove_prefix(written);
    }
    return;
  }
  // One WriteFile per piece keeps pieces of different threads from interleaving mid-piece.
  while (!piece.empty()) {
    DWORD written = 0;
    const auto part = static_cast<DWORD>(std::min<std::size_t>(piece.size(), 1u << 30));
    if (!::WriteFile(out, piece.data(), part, &written, nullptr) || written == 0) return;
    piece.remove_prefix(written);
  }
}
#else
void write_stdout(std::string_view piece) {
  // One write(2) per piece keeps pieces of different threads from interleaving mid-piece.
  while (!piece.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, piece.data(), piece.size());
    if (n <= 0) return;  // nowhere to report a broken standard output
    piece.remove_prefix(static_cast<std::size_t>(n));
  }
}
#endif

}  // namespace

void set_output(std::shared_ptr<const OutputTarget> target) { current_target.store(std::move(target)); }

std::shared_ptr<const OutputTarget> exchange_output(std::shared_ptr<const OutputTarget> target) {
  return current_target.exchange(std::move(target));
}

void write_out(std::string_view piece) {
  if (auto target = current_target.load())
    (*target)(piece);
  else
    write_stdout(piece);
}

void print_line(std::string_view text) {
  // One piece: one write to the standard output, and the line whole for the Monitor.
  std::string line;
  line.reserve(text.size() + 1);
  line += text;
  line += '\n';
  write_out(line);
}

void set_error_listener(std::shared_ptr<const ErrorListener> listener) {
  current_error_listener.store(std::move(listener));
}

void print_error_line(std::string_view line) {
  print_line(line);
  if (auto listener = current_error_listener.load()) (*listener)(line);
}

}  // namespace vaneproxy
