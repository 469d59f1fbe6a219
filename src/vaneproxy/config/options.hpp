// Command-line options.
#pragma once

#include <atomic>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace vaneproxy {

inline constexpr const char* PROG = "vaneproxy";
inline constexpr const char* VERSION_TEXT = "2.0.0";
inline constexpr int LOCAL_POP_PORT = 8110;
inline constexpr int LOCAL_SMTP_PORT = 8025;
inline constexpr int LOCAL_IMAP_PORT = 8143;

// A flag that another thread may switch at any time (the monitor switches verbosity).
class SharedFlag {
 public:
  SharedFlag(bool value = false) : value_(value) {}
  SharedFlag(const SharedFlag& other) : value_(other.value_.load()) {}
  SharedFlag& operator=(const SharedFlag& other) { value_ = other.value_.load(); return *this; }
  SharedFlag& operator=(bool value) { value_ = value; return *this; }
  operator bool() const { return value_.load(); }

 private:
  std::atomic<bool> value_;
};

struct Args {
  bool version = false;
  SharedFlag verbose = false;
  std::optional<std::string> email;
  bool no_smtp = false;
  bool no_pop = false;
  bool no_imap = false;
  int smtp_port = LOCAL_SMTP_PORT;
  int pop_port = LOCAL_POP_PORT;
  int imap_port = LOCAL_IMAP_PORT;
  std::optional<std::string> ca_file;
  std::optional<std::string> client_secret_file;
  bool show_certificate = false;
  std::optional<std::string> authorize;  // the address to sign in
  bool device = false;
};

// The outcome of parsing: the record, or the exit status when the program must end now
// (0 after help, 2 after a fault). Help goes to `out`, usage and fault to `err`.
struct ParseResult {
  Args args;
  std::optional<int> exit_status;
};

// Reads a decimal whole number as the options do: surrounding white space and a leading sign are
// accepted. Absent when the text is no such number or does not fit an int.
std::optional<int> parse_int(std::string_view text);

ParseResult parse_args(const std::vector<std::string>& argv_without_program, std::ostream& out,
                       std::ostream& err);

}  // namespace vaneproxy
