// Files that hold secrets, on Windows: "owner-only" is a protected DACL with a single entry for the
// user of this process, so that nothing inherited from above (Users, Everyone, a backup tool's
// group) opens them up. A folder's entry is inherited by what is created in it; each file also
// gets the entry of its own, since Windows lets every account traverse folders it cannot list,
// and a file that inherited a wider entry could be opened by its path.
#include "vaneproxy/platform/private_file.hpp"

#include <windows.h>
#include <aclapi.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "vaneproxy/platform/peer_account.hpp"

#include "vaneproxy/platform/temporary_name.hpp"

namespace vaneproxy {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view NAME_CHARACTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Tries for a temporary name that no other file has: 62^6 names make a second clash unlikely.
constexpr int TEMPORARY_NAME_TRIES = 100;
// A virus scanner or a reader of the old file (which opened it without FILE_SHARE_DELETE) holds
// it for a moment; the rename waits that long rather than fail the save.
constexpr int RENAME_TRIES = 20;
constexpr std::chrono::milliseconds RENAME_PAUSE{50};


[[noreturn]] void throw_error(DWORD error, const std::string& what) {
  throw std::system_error(static_cast<int>(error), std::system_category(), what);
}

[[noreturn]] void throw_last_error(const std::string& what) {
  throw_error(::GetLastError(), what);
}

std::string utf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                         nullptr, nullptr);
  std::string converted(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), converted.data(), size, nullptr,
                        nullptr);
  return converted;
}

// A security descriptor that makes the user of this process the owner and the only one with
// access. A folder's entry is inherited by the files and folders made in it.
class OwnerOnly {
 public:
  explicit OwnerOnly(bool folder) : user_(own_account()) {
    PSID sid = const_cast<void*>(user_.sid());
    const DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + ::GetLengthSid(sid);
    acl_.resize(acl_size / sizeof(DWORD) + 1);  // DWORD-aligned, as an ACL must be
    const DWORD inheritance = folder ? OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE : 0;
    if (!::InitializeAcl(acl(), acl_size, ACL_REVISION) ||
        !::AddAccessAllowedAceEx(acl(), ACL_REVISION, inheritance, FILE_ALL_ACCESS, sid) ||
        !::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorOwner(&descriptor_, sid, FALSE) ||
        !::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl(), FALSE) ||
        !::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
      throw_last_error("cannot build an owner-only access list");
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
  }
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;

  PACL acl() { return reinterpret_cast<PACL>(acl_.data()); }
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  Account user_;  // holds the SID that the descriptor points to
  std::vector<DWORD> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

struct HandleClose {
  void operator()(HANDLE handle) const { ::CloseHandle(handle); }
};

void write_all(HANDLE file, std::string_view content, const std::string& name) {
  while (!content.empty()) {
    const DWORD part = static_cast<DWORD>(std::min<std::size_t>(content.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file, content.data(), part, &written, nullptr)) throw_last_error("write to " + name + " failed");
    content.remove_prefix(written);
  }
}

// Creates `dir` and its missing parents, outermost first, owner-only; leaves existing ones.
void create_missing_dirs(const fs::path& dir, OwnerOnly& security) {
  if (dir.empty() || fs::is_directory(dir)) return;
  // A drive that is not there is its own parent: CreateDirectoryW says what is wrong.
  if (dir.parent_path() != dir) create_missing_dirs(dir.parent_path(), security);
  if (!::CreateDirectoryW(dir.c_str(), security.attributes()) && ::GetLastError() != ERROR_ALREADY_EXISTS)
    throw_last_error("cannot create folder " + dir.string());
}

std::wstring random_suffix(std::random_device& random) {
  std::wstring suffix = L".";
  std::uniform_int_distribution<std::size_t> pick(0, NAME_CHARACTERS.size() - 1);
  for (std::size_t i = 1; i < TEMPORARY_SUFFIX.size(); ++i) suffix += static_cast<wchar_t>(NAME_CHARACTERS[pick(random)]);
  return suffix;
}

// A new file beside `target` with a name of its own ("<target>.XXXXXX"), open for writing and
// owner-only from the moment it exists.
std::pair<HANDLE, fs::path> create_temporary(const fs::path& target) {
  OwnerOnly security(false);
  std::random_device random;
  for (int attempt = 0; attempt < TEMPORARY_NAME_TRIES; ++attempt) {
    fs::path temp = target;
    temp += random_suffix(random);
    // Not shared: no one opens the file before it has its final name and content.
    HANDLE file = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, security.attributes(), CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) return {file, temp};
    if (::GetLastError() != ERROR_FILE_EXISTS && ::GetLastError() != ERROR_ALREADY_EXISTS)
      throw_last_error("cannot create a temporary file");
  }
  throw_error(ERROR_FILE_EXISTS, "cannot create a temporary file");
}

// MoveFileExW, not ReplaceFileW: the latter gives the new file the access list of the one it
// replaces, which may be wider than owner-only. Write-through returns when the rename is on the
// disk, which is what the flush of the folder does on POSIX systems.
void rename_over(const fs::path& temp, const fs::path& target) {
  for (int attempt = 1;; ++attempt) {
    if (::MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return;
    const DWORD error = ::GetLastError();
    if ((error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED) || attempt == RENAME_TRIES)
      throw_error(error, "cannot rename " + temp.string());
    std::this_thread::sleep_for(RENAME_PAUSE);
  }
}

}  // namespace

void create_private_dirs(const fs::path& dir) {
  if (dir.empty()) return;
  OwnerOnly security(true);
  create_missing_dirs(dir, security);
  // A folder that already existed (opened up by hand, a backup tool or an older version) holds
  // the secrets all the same, so it is narrowed too; what it holds that inherited its entries is
  // narrowed with it. Existing parents are not ours to change.
  const DWORD error = ::SetNamedSecurityInfoW(const_cast<wchar_t*>(dir.c_str()), SE_FILE_OBJECT,
                                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                              nullptr, nullptr, security.acl(), nullptr);
  if (error != ERROR_SUCCESS) throw_error(error, "cannot restrict folder " + dir.string());
}

// The target is either the earlier file or the complete new one, never a half-written file,
// even after a crash or on a full disk.
void replace_private_file(const fs::path& target, std::string_view content) {
  auto [file, temp] = create_temporary(target);
  std::unique_ptr<void, HandleClose> open(file);
  try {
    write_all(file, content, temp.string());
    if (!::FlushFileBuffers(file)) throw_last_error("cannot flush " + temp.string());
    if (!::CloseHandle(open.release())) throw_last_error("cannot close " + temp.string());
    rename_over(temp, target);
  } catch (...) {
    open.reset();
    ::DeleteFileW(temp.c_str());
    throw;
  }
}

void remove_stale_temporaries(const fs::path& dir,
                              const std::function<bool(std::string_view name)>& is_target) {
  // A folder that does not exist yet holds nothing to remove, and neither does a file.
  const DWORD attributes = ::GetFileAttributesW(dir.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return;
    throw_error(error, "cannot list folder " + dir.string());
  }
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return;
  WIN32_FIND_DATAW found;
  const fs::path pattern = dir / L"*";
  HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) throw_last_error("cannot list folder " + dir.string());
  const std::unique_ptr<void, decltype(&::FindClose)> closing(search, ::FindClose);
  do {
    const std::string name = utf8(found.cFileName);
    const std::string_view target = temporary_target(name);
    // A folder or a link (a reparse point) is not a file that replace_private_file made.
    if (target.empty() || !is_target(target) ||
        (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
      continue;
    const fs::path file = dir / found.cFileName;
    if (!::DeleteFileW(file.c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND)
      throw_last_error("cannot remove " + file.string());
  } while (::FindNextFileW(search, &found));
  if (::GetLastError() != ERROR_NO_MORE_FILES) throw_last_error("cannot list folder " + dir.string());
}

}  // namespace vaneproxy
