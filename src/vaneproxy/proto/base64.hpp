// Base64 with the standard alphabet (RFC 4648), as the client configuration and the SASL
// exchanges use it.
#pragma once

#include <string>
#include <string_view>

namespace vaneproxy {

// Encodes with "=" padding and no line breaks.
std::string base64_encode(std::string_view data);

// Decodes leniently as mail clients need: bytes outside the alphabet (blanks, line breaks and
// other junk) are skipped and a complete padding ends the data. Throws std::invalid_argument
// when the data stops in the middle of a quantum.
std::string base64_decode(std::string_view text);

}  // namespace vaneproxy
