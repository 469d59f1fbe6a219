// Files that hold secrets (tokens, the client secret): owner-only, and replaced whole.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

namespace vaneproxy {

// Creates the folder and its missing parents, each readable by the owner only; a folder that
// already exists is narrowed to the owner (its existing parents are left alone). Throws
// std::system_error.
void create_private_dirs(const std::filesystem::path& dir);

// Replaces `target` with `content`: the file is either the earlier one or the complete new one,
// never a half-written one, even after a crash or on a full disk. The new file is owner-only.
// On failure the earlier file stays as it was; throws std::system_error. A process killed
// halfway leaves its temporary file "<target>.XXXXXX" behind (see remove_stale_temporaries).
void replace_private_file(const std::filesystem::path& target, std::string_view content);

// Removes from `dir` the temporary files that replace_private_file left behind for the targets
// that `is_target` accepts (it gets a file name): they may hold a copy of the secret. Every other
// file stays, and so does a temporary file that is not a regular file. Throws std::system_error.
void remove_stale_temporaries(const std::filesystem::path& dir,
                              const std::function<bool(std::string_view name)>& is_target);

}  // namespace vaneproxy
