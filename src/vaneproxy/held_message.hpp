// A message collected after DATA and held until the guard lets it leave.
#pragma once

#include <asio/buffer.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "checks.hpp"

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
  // that ends the data: what follows it is the client's next command.
  Added add(std::string_view lines);

  MessageLines& header() { return header_; }

  // Calls `visit` with every line in order, the line that ends the data last.
  void for_each_line(const std::function<void(std::string_view)>& visit) const;

  // The whole message for one write; the buffers point into this object.
  std::vector<asio::const_buffer> buffers();

 private:
  // Whole lines, kept whole within one block.
  void append_body(std::string_view bytes);

  MessageLines header_;
  bool in_header_ = true;
  std::string joined_header_;
  std::vector<std::string> body_;
};

}  // namespace vaneproxy
