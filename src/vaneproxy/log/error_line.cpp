/*
 * Names failures for the log and looks inside exception pointers by rethrowing them. The
 * cancellation test first unwraps grouped failures, so a stop is recognised inside a group too.
 */
#include "vaneproxy/log/error_line.hpp"

#include <asio/error.hpp>
#include <asio/multiple_exceptions.hpp>

#include <cxxabi.h>

#include <cstdlib>
#include <system_error>
#include <typeinfo>

#include "vaneproxy/log/output.hpp"

namespace vaneproxy {
namespace {

std::string kind_name(const std::exception& e) {
  int status = 0;
  // The demangled text is allocated with malloc, hence the free below, which also accepts null.
  char* demangled = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : typeid(e).name();
  std::free(demangled);
  // Keeps what follows the last "::": std::runtime_error becomes runtime_error.
  auto colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

}  // namespace

std::string error_line(const std::exception& e) { return kind_name(e) + ": " + e.what(); }

void print_error(const std::exception& e) { print_error_line(error_line(e)); }

// Needs a non-null pointer, as rethrowing null is undefined. Recurses because a group's first
// failure may itself be a group.
std::exception_ptr first_cause(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const asio::multiple_exceptions& e) {
    return first_cause(e.first_exception());
  } catch (...) {
    return error;
  }
}

bool is_cancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(first_cause(error));
  } catch (const std::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace vaneproxy
