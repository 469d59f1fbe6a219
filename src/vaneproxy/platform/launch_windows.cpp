// Starting a program (the browser) on Windows: CreateProcessW on a program found in PATH, and
// the shell's association for a web address.
#include "vaneproxy/platform/launch.hpp"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <chrono>
#include <memory>
#include <stdexcept>

namespace vaneproxy {

namespace {

// A URL opener that fails reports so quickly; one still running by then has taken the URL.
constexpr std::chrono::seconds OPENER_CHECK_TIME{3};
// How often the judging looks at the stop request: a cancel must not wait for the judgement.
constexpr DWORD STOP_CHECK_MILLISECONDS = 50;

struct HandleClose {
  void operator()(HANDLE handle) const { ::CloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleClose>;

std::wstring widen(const std::string& text) {
  if (text.find('\0') != std::string::npos) throw std::invalid_argument("An argument holds a NUL");
  if (text.empty()) return {};
  const int size =
      ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (size == 0) throw std::invalid_argument("An argument is not UTF-8");
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

bool ends_with_ignoring_case(const std::wstring& text, std::wstring_view end) {
  return text.size() >= end.size() &&
         ::CompareStringOrdinal(text.data() + text.size() - end.size(), static_cast<int>(end.size()), end.data(),
                                static_cast<int>(end.size()), TRUE) == CSTR_EQUAL;
}

// Only a program file proper: CreateProcessW runs a batch file through cmd.exe, which would read
// the URL's "&" and "%" as its own syntax.
bool is_program_file(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY) &&
         (ends_with_ignoring_case(path, L".exe") || ends_with_ignoring_case(path, L".com"));
}

// The program file that `name` stands for: a path as it is, a bare name looked up in the
// folders of PATH only. CreateProcessW's own search would try the current folder first, where
// anything may lie.
std::wstring find_program(const std::wstring& name) {
  const std::size_t dot = name.find_last_of(L'.'), separator = name.find_last_of(L"\\/");
  const bool has_extension = dot != std::wstring::npos && (separator == std::wstring::npos || dot > separator);
  const auto candidate = [&](std::wstring path) -> std::wstring {
    if (!has_extension) path += L".exe";
    return is_program_file(path) ? path : std::wstring();
  };
  if (name.find_first_of(L"\\/:") != std::wstring::npos) return candidate(name);
  const DWORD size = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (size == 0) return {};
  std::wstring path(size, L'\0');
  path.resize(::GetEnvironmentVariableW(L"PATH", path.data(), size));
  for (std::size_t begin = 0; begin <= path.size();) {
    std::size_t end = path.find(L';', begin);
    if (end == std::wstring::npos) end = path.size();
    std::wstring folder = path.substr(begin, end - begin);
    begin = end + 1;
    if (folder.size() >= 2 && folder.front() == L'"' && folder.back() == L'"') folder = folder.substr(1, folder.size() - 2);
    // An empty entry would be the current folder.
    if (folder.empty()) continue;
    if (folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
    if (auto found = candidate(folder + name); !found.empty()) return found;
  }
  return {};
}

void append_quoted(std::wstring& line, const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += argument;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count as escapes only before a quote: then each is doubled, and the quote is
    // escaped too.
    if (c == L'"') line.append(backslashes + 1, L'\\');
    line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  // Before the closing quote as well.
  line.append(2 * backslashes, L'\\');
  line += L'"';
}

bool is_web_address(const std::string& url) {
  const auto starts_with_ignoring_case = [&](std::string_view start) {
    if (url.size() < start.size()) return false;
    for (std::size_t i = 0; i < start.size(); ++i)
      if ((url[i] >= 'A' && url[i] <= 'Z' ? url[i] - 'A' + 'a' : url[i]) != start[i]) return false;
    return true;
  };
  if (!starts_with_ignoring_case("http://") && !starts_with_ignoring_case("https://")) return false;
  for (char c : url)
    if (c <= ' ' || c > '~') return false;
  return true;
}

}  // namespace

std::wstring windows_command_line(const std::vector<std::string>& argv) {
  std::wstring line;
  for (const std::string& argument : argv) {
    if (!line.empty()) line += L' ';
    append_quoted(line, widen(argument));
  }
  return line;
}

bool launch(const std::vector<std::string>& argv, std::stop_token stop) {
  if (argv.empty()) return false;
  std::wstring program, command_line;
  try {
    program = find_program(widen(argv[0]));
    command_line = windows_command_line(argv);
  } catch (const std::invalid_argument&) {
    return false;
  }
  if (program.empty()) return false;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // No handles inherited: the browser would otherwise hold on to whatever inheritable handles
  // the process has, the proxies' listening sockets and the sign-in's redirect listener among
  // them, and keep their ports taken for as long as it runs.
  if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process))
    return false;
  ::CloseHandle(process.hThread);
  const Handle started(process.hProcess);
  // A browser may run for hours: judge only by how it ends within the first seconds.
  const auto judged_at = std::chrono::steady_clock::now() + OPENER_CHECK_TIME;
  while (::WaitForSingleObject(started.get(), STOP_CHECK_MILLISECONDS) == WAIT_TIMEOUT)
    if (stop.stop_requested() || std::chrono::steady_clock::now() >= judged_at) return true;
  DWORD status = 1;
  return ::GetExitCodeProcess(started.get(), &status) && status == 0;
}

bool open_url(const std::string& url) {
  if (!is_web_address(url)) return false;
  const std::wstring wide = widen(url);
  // The shell may hand the address on through COM, which the calling thread (a token thread)
  // may not have set up.
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // Returns when the address has been handed on, not later on a thread that this one may not
  // outlive; no message box of the shell's own.
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = wide.c_str();
  info.nShow = SW_SHOWNORMAL;
  const bool opened = ::ShellExecuteExW(&info);
  if (SUCCEEDED(com)) ::CoUninitialize();
  return opened;
}

}  // namespace vaneproxy
