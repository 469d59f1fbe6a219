#include "vaneproxy/proto/base64.hpp"

#include <array>
#include <cstdint>
#include <stdexcept>

namespace vaneproxy {
namespace {

constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t NOT_IN_ALPHABET = 0xff;

// constexpr so that the table exists before any static constructor decodes with it.
constexpr std::array<std::uint8_t, 256> DECODE_TABLE = [] {
  std::array<std::uint8_t, 256> table{};
  table.fill(NOT_IN_ALPHABET);
  for (std::size_t i = 0; i < ALPHABET.size(); ++i)
    table[static_cast<unsigned char>(ALPHABET[i])] = static_cast<std::uint8_t>(i);
  return table;
}();

}  // namespace

std::string base64_encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t n = static_cast<unsigned char>(data[i]) << 16 |
                      static_cast<unsigned char>(data[i + 1]) << 8 | static_cast<unsigned char>(data[i + 2]);
    out += ALPHABET[n >> 18 & 63];
    out += ALPHABET[n >> 12 & 63];
    out += ALPHABET[n >> 6 & 63];
    out += ALPHABET[n & 63];
  }
  std::size_t rest = data.size() - i;
  if (rest > 0) {
    std::uint32_t n = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += ALPHABET[n >> 18 & 63];
    out += ALPHABET[n >> 12 & 63];
    out += rest == 2 ? ALPHABET[n >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

std::string base64_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  int quad_pos = 0;        // data characters of the current four-character quantum seen so far
  int pads = 0;            // "=" seen since the last data character, counted only where allowed
  std::uint32_t left = 0;  // bits of the quantum not yet written out
  for (char ch : text) {
    if (ch == '=') {
      // Padding counts only after two or three data characters; once it fills the quantum the
      // data ends and whatever follows is ignored.
      if (quad_pos >= 2 && quad_pos + ++pads >= 4) return out;
      continue;
    }
    std::uint8_t value = DECODE_TABLE[static_cast<unsigned char>(ch)];
    if (value == NOT_IN_ALPHABET) continue;
    pads = 0;
    // Every data character after the first of a quantum completes one byte.
    if (quad_pos > 0) out += static_cast<char>((left << (2 * quad_pos) | value >> (6 - 2 * quad_pos)) & 0xff);
    left = value & ((1u << (6 - 2 * quad_pos)) - 1);
    quad_pos = (quad_pos + 1) % 4;
  }
  if (quad_pos == 1)
    throw std::invalid_argument("Invalid base64-encoded string: number of data characters (" +
                                std::to_string(out.size() / 3 * 4 + 1) +
                                ") cannot be 1 more than a multiple of 4");
  if (quad_pos != 0) throw std::invalid_argument("Incorrect padding");
  return out;
}

}  // namespace vaneproxy
