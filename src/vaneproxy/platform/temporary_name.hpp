// The names of the temporary files that a save of a private file writes first, the same on every
// system: the target's name, then "." and six letters or digits in place of "XXXXXX".
#pragma once

#include <string_view>

namespace vaneproxy {

inline constexpr std::string_view TEMPORARY_SUFFIX = ".XXXXXX";

// The name that a temporary file called `name` would replace; empty for any other name.
inline std::string_view temporary_target(std::string_view name) {
  if (name.size() <= TEMPORARY_SUFFIX.size()) return {};
  const auto cut = name.size() - TEMPORARY_SUFFIX.size();
  if (name[cut] != '.') return {};
  for (char c : name.substr(cut + 1))
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return {};
  return name.substr(0, cut);
}

}  // namespace vaneproxy
