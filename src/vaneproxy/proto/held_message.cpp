#include "vaneproxy/proto/held_message.hpp"

#include <algorithm>

#include "vaneproxy/proto/command_line.hpp"

namespace vaneproxy {
namespace {

constexpr std::string_view END_OF_DATA = ".\r\n";
constexpr std::string_view END_OF_DATA_BARE_LF = ".\n";
constexpr std::string_view HEADER_END = "\r\n";
constexpr std::size_t BLOCK_SIZE = 64 * 1024;

}  // namespace

bool HeldMessage::take_line(std::string_view line) {
  std::string_view content = line;
  if (content.ends_with("\r\n")) {
    content.remove_suffix(2);
  } else if (content.ends_with('\n')) {
    content.remove_suffix(1);
    bare_line_end_ = true;
  }
  if (content.find('\r') != std::string_view::npos) bare_line_end_ = true;
  return line == END_OF_DATA || line == END_OF_DATA_BARE_LF;
}

HeldMessage::Added HeldMessage::add(std::string_view lines) {
  std::size_t taken = 0;
  // The header line by line: the checks read and edit it.
  while (in_header_ && taken < lines.size()) {
    const std::size_t end = line_end(lines, taken);
    const std::string_view line = lines.substr(taken, end - taken);
    taken = end;
    in_header_ = line != HEADER_END;
    header_.emplace_back(line);
    if (take_line(line)) return {taken, true};
  }
  // The body's lines are looked at one by one, but copied in one piece up to the line that ends
  // the data.
  const std::string_view body = lines.substr(taken);
  std::size_t body_end = 0;
  bool ended = false;
  while (!ended && body_end < body.size()) {
    const std::size_t end = line_end(body, body_end);
    ended = take_line(body.substr(body_end, end - body_end));
    body_end = end;
  }
  append_body(body.substr(0, body_end));
  return {taken + body_end, ended};
}

void HeldMessage::append_body(std::string_view bytes) {
  if (bytes.empty()) return;
  if (body_.empty() || body_.back().size() + bytes.size() > body_.back().capacity()) {
    body_.emplace_back().reserve(std::max(BLOCK_SIZE, bytes.size()));
  }
  body_.back() += bytes;
}

void HeldMessage::for_each_line(const std::function<void(std::string_view)>& visit) const {
  for (const std::string& line : header_) visit(line);
  for (std::string_view block : body_) {
    for (std::size_t begin = 0; begin < block.size();) {
      const std::size_t end = line_end(block, begin);
      visit(block.substr(begin, end - begin));
      begin = end;
    }
  }
}

std::vector<asio::const_buffer> HeldMessage::buffers() {
  // The header as one piece: a TLS record for each short line would bloat what is sent.
  joined_header_.clear();
  for (const std::string& line : header_) joined_header_ += line;
  std::vector<asio::const_buffer> buffers{asio::buffer(joined_header_)};
  for (const std::string& block : body_) buffers.push_back(asio::buffer(block));
  return buffers;
}

}  // namespace vaneproxy
