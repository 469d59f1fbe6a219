#include "vaneproxy/platform/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "vaneproxy/platform/temporary_name.hpp"

namespace vaneproxy {
namespace {

namespace fs = std::filesystem;



[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

void write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_errno("write failed");
    content.remove_prefix(static_cast<std::size_t>(n));
  }
}

void sync_folder(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw_errno("cannot open folder " + dir.string());
  int rc = ::fsync(fd);
  int saved = errno;
  ::close(fd);
  errno = saved;
  if (rc != 0) throw_errno("cannot flush folder " + dir.string());
}

// Creates `dir` and its missing parents, outermost first, owner-only; leaves existing ones.
void create_missing_dirs(const fs::path& dir) {
  if (dir.empty() || fs::is_directory(dir)) return;
  create_missing_dirs(dir.parent_path());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw_errno("cannot create folder " + dir.string());
}

}  // namespace

void create_private_dirs(const fs::path& dir) {
  if (dir.empty()) return;
  create_missing_dirs(dir);
  // A folder that already existed (opened up by hand, a backup tool or an older version) holds
  // the secrets all the same, so it is narrowed too. Existing parents are not ours to change.
  if (::chmod(dir.c_str(), 0700) != 0) throw_errno("cannot restrict folder " + dir.string());
}

// The target is either the earlier file or the complete new one, never a half-written file,
// even after a crash or on a full disk. The new file is owner-only (mkostemp creates 0600).
void replace_private_file(const fs::path& target, std::string_view content) {
  std::string temp =
      (target.parent_path() / (target.filename().string() + std::string(TEMPORARY_SUFFIX))).string();
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) throw_errno("cannot create a temporary file");
  try {
    write_all(fd, content);
    if (::fsync(fd) != 0) throw_errno("cannot flush " + temp);
    int rc = ::close(fd);
    fd = -1;
    if (rc != 0) throw_errno("cannot close " + temp);
    if (::rename(temp.c_str(), target.c_str()) != 0) throw_errno("cannot rename " + temp);
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
  sync_folder(target.parent_path());
}

void remove_stale_temporaries(const fs::path& dir,
                              const std::function<bool(std::string_view name)>& is_target) {
  std::error_code error;
  fs::directory_iterator entries(dir, error);
  // A folder that does not exist yet holds nothing to remove.
  if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory) return;
  if (error) throw std::system_error(error, "cannot list folder " + dir.string());
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    const std::string_view target = temporary_target(name);
    if (target.empty() || !is_target(target) || !fs::is_regular_file(entry.symlink_status(error))) continue;
    if (::unlink(entry.path().c_str()) != 0 && errno != ENOENT)
      throw_errno("cannot remove " + entry.path().string());
  }
}


}  // namespace vaneproxy
