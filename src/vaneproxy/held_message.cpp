#include "held_message.hpp"

#include <algorithm>

namespace vaneproxy {
namespace {

constexpr std::string_view END_OF_DATA = ".\r\n";
constexpr std::string_view HEADER_END = "\r\n";
constexpr std::size_t BLOCK_SIZE = 64 * 1024;

}  // namespace

bool HeldMessage::add(std::string line) {
  const bool end = line == END_OF_DATA;
  if (in_header_) {
    in_header_ = line != HEADER_END;
    header_.push_back(std::move(line));
    return end;
  }
  if (body_.empty() || body_.back().size() + line.size() > body_.back().capacity()) {
    body_.emplace_back().reserve(std::max(BLOCK_SIZE, line.size()));
  }
  body_.back() += line;
  return end;
}

void HeldMessage::for_each_line(const std::function<void(std::string_view)>& visit) const {
  for (const std::string& line : header_) visit(line);
  for (std::string_view block : body_) {
    for (std::size_t begin = 0; begin < block.size();) {
      const std::size_t newline = block.find('\n', begin);
      const std::size_t end = newline == std::string_view::npos ? block.size() : newline + 1;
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
