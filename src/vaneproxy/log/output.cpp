#include "vaneproxy/log/output.hpp"

#include <cstdio>
#include <unistd.h>

#include "vaneproxy/platform/published.hpp"

namespace vaneproxy {
namespace {

Published<OutputTarget> current_target;
Published<ErrorListener> current_error_listener;

void write_stdout(std::string_view piece) {
  // One write(2) per piece keeps pieces of different threads from interleaving mid-piece.
  while (!piece.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, piece.data(), piece.size());
    if (n <= 0) return;  // nowhere to report a broken standard output
    piece.remove_prefix(static_cast<std::size_t>(n));
  }
}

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
  write_out(text);
  write_out("\n");
}

void set_error_listener(std::shared_ptr<const ErrorListener> listener) {
  current_error_listener.store(std::move(listener));
}

void print_error_line(std::string_view line) {
  print_line(line);
  if (auto listener = current_error_listener.load()) (*listener)(line);
}

}  // namespace vaneproxy
