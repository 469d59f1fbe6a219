#include "held_message.hpp"

#include <algorithm>

#include "protocol.hpp"

namespace vaneproxy {
namespace {

constexpr std::string_view END_OF_DATA = ".\r\n";
constexpr std::string_view END_AFTER_LINE = "\n.\r\n";
constexpr std::string_view HEADER_END = "\r\n";
constexpr std::size_t BLOCK_SIZE = 64 * 1024;

}  // namespace

HeldMessage::Added HeldMessage::add(std::string_view lines) {
  std::size_t taken = 0;
  // The header line by line: the checks read and edit it.
  while (in_header_ && taken < lines.size()) {
    const std::size_t end = line_end(lines, taken);
    const std::string_view line = lines.substr(taken, end - taken);
    taken = end;
    in_header_ = line != HEADER_END;
    header_.emplace_back(line);
    if (line == END_OF_DATA) return {taken, true};
  }
  // The body in one piece up to the line that ends the data: a line "." at the start of the
  // lines or after a line feed.
  const std::string_view body = lines.substr(taken);
  std::size_t body_end = body.size();
  bool ended = false;
  if (body.starts_with(END_OF_DATA)) {
    body_end = END_OF_DATA.size();
    ended = true;
  } else if (const std::size_t at = body.find(END_AFTER_LINE); at != std::string_view::npos) {
    body_end = at + END_AFTER_LINE.size();
    ended = true;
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
