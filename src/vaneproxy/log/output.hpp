// Process-wide output: every line of the engine goes through here.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

namespace vaneproxy {

// Receives one piece of output (one write). Must be safe to call from any thread.
using OutputTarget = std::function<void(std::string_view piece)>;

// Replaces the target atomically; nullptr restores standard output. Callable from any thread.
void set_output(std::shared_ptr<const OutputTarget> target);

// Replaces the target atomically and returns the one that was in force (nullptr: standard
// output), so that whoever redirects the output for a while can put the earlier target back.
std::shared_ptr<const OutputTarget> exchange_output(std::shared_ptr<const OutputTarget> target);

// One write to the current target.
void write_out(std::string_view piece);

// Hears every error line as well, wherever the output goes: the tray shows errors to a user who
// has no log open. Must be safe to call from any thread and must not write output itself.
using ErrorListener = std::function<void(std::string_view line)>;

// Replaces the listener atomically; nullptr removes it. Callable from any thread.
void set_error_listener(std::shared_ptr<const ErrorListener> listener);

// Writes an error line and hands it to the error listener.
void print_error_line(std::string_view line);

// A whole line: the text as one write, then "\n" as a second write, so that a label at the
// start of the text stands at the start of a write.
void print_line(std::string_view text);

}  // namespace vaneproxy
