// Paths from UTF-8 text: the data folder, a user name in a file name.
#pragma once

#include <filesystem>
#include <string_view>

namespace vaneproxy {

// The path that the UTF-8 `text` names. On POSIX systems that is the bytes as they are. On
// Windows a path made from a plain string reads it in the C runtime's "C" locale, byte by byte,
// whatever the code page: "ö" in UTF-8 would become "Ã¶".
inline std::filesystem::path utf8_path(std::string_view text) {
#ifdef _WIN32
  return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
#else
  return std::filesystem::path(text);
#endif
}

}  // namespace vaneproxy
