// A message collected after DATA and held until the guard lets it leave.
#pragma once

#include <asio/buffer.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vaneproxy/proto/checks.hpp"

namespace vaneproxy {

// The header lines, up to and including the empty line that ends them, are kept as lines for the
// checks, which read and edit only those. The body is kept in blocks of whole lines: a line as a
// string of its own would cost its allocation overhead again for every short line, and the
// blocks go to the provider as they are, without being joined into one more copy.
class HeldMessage {
 public:
  struct Added {
    std::size_t taken;  // bytes of the lines given, from their start
    bool ended;         // the last of them is the line that ends the data
  };
  // Adds the lines at the start of `lines` (whole lines, with their line ends, as the client sent
  // them; the last may lack its line feed at the end of the stream), up to and including the line
  // that ends the data: what follows it is the client's next command. A "." line ends the data
  // also with a bare LF, so that a client that sends such line ends is not left waiting for its
  // refusal.
  Added add(std::string_view lines);

  // Whether a line of the message ends in a bare LF, or holds a CR that no LF follows. A provider
  // may end the data at such a line end and read what follows as commands, which the checks never
  // saw: such a message must not leave.
  bool has_bare_line_end() const { return bare_line_end_; }

  MessageLines& header() { return header_; }

  // Calls `visit` with every line in order, the line that ends the data last.
  void for_each_line(const std::function<void(std::string_view)>& visit) const;

  // The whole message for one write; the buffers point into this object.
  std::vector<asio::const_buffer> buffers();

 private:
  // Whole lines, kept whole within one block.
  void append_body(std::string_view bytes);
  // Notes a line end other than CR LF in `line`; true when the line ends the data.
  bool take_line(std::string_view line);

  MessageLines header_;
  bool in_header_ = true;
  bool bare_line_end_ = false;
  std::string joined_header_;
  std::vector<std::string> body_;
};

}  // namespace vaneproxy
