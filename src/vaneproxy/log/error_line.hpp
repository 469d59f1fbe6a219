// What a failure is called in the error line, and which failures are none.
#pragma once

#include <exception>
#include <string>

namespace vaneproxy {

// The error line: the error's kind, a colon, a blank and its message.
std::string error_line(const std::exception& e);

// Writes the error line of `e` (print_error_line).
void print_error(const std::exception& e);

// Tasks that run side by side report their failures together; the first one is the cause.
std::exception_ptr first_cause(std::exception_ptr error);

// Whether a failure is a cancellation (a stop), which is no error.
bool is_cancellation(const std::exception_ptr& error);

}  // namespace vaneproxy
