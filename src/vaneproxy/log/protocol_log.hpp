// Protocol log lines: byte-literal rendering and masking of credentials.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vaneproxy {

inline constexpr std::string_view MASK = "***";

// Renders s as Python would show it: quoted with ' (or " when s holds a single quote and no
// double quote), with \\, \t, \n, \r and \xNN escapes. As `bytes` (b'...') every byte outside
// printable ASCII is escaped; as `text` (a UTF-8 string) only the control characters are.
enum class LiteralKind { bytes, text };
std::string python_literal(std::string_view s, LiteralKind kind);

// The protocol log's rendering: python_literal as bytes.
std::string byte_literal(std::string_view bytes);

// Writes one protocol log line: label, blank, byte literal of s; then the line end.
void print2(std::string_view label, std::string_view s);

// print2's lines, gathered and written in pieces of about LOG_BATCH bytes, the rest by flush()
// or at the end of the batch's life: a write for each line would cost more than relaying it.
class LogBatch {
 public:
  static constexpr std::size_t LOG_BATCH = 64 * 1024;

  LogBatch() = default;
  LogBatch(const LogBatch&) = delete;
  LogBatch& operator=(const LogBatch&) = delete;
  ~LogBatch() { flush(); }

  void add(std::string_view label, std::string_view s);
  void flush();

 private:
  std::string text_;
};

// The line with everything from `from` up to its line end replaced by "***". `from` beyond
// the line's content masks nothing; the line end (CR LF, LF, or none) is kept.
std::string mask_from(std::string_view line, std::size_t from);

// A command line as it is logged, the mail client's or the proxy's own, whichever step it comes
// at: the argument of PASS and the initial response of AUTH (whatever the mechanism) are masked,
// with everything after them. The command's words are read as a server reads them, so that
// blanks or tabs before or between them do not hide a credential.
std::string mask_credentials(std::string_view line);

// The POP3 PASS line with its argument masked (masked whole when it has no blank).
std::string mask_after_first_blank(std::string_view line);

}  // namespace vaneproxy
