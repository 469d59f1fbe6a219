/*
 * Assembles the About box text from two sources: macros fixed at compile time for the compiler and
 * C++ runtime, and calls into the loaded libraries for the rest.
 */
#include "about.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <wx/utils.h>

namespace mailvane::ui {

const char* const ABOUT_WEBSITE = MAILVANE_HOMEPAGE;

namespace {

// Text of blanks alone comes out empty: the first erase removes everything, and in the second npos
// + 1 wraps to 0.
std::string trim(std::string text) {
  const char* blanks = " \t";
  text.erase(0, text.find_first_not_of(blanks));
  text.erase(text.find_last_not_of(blanks) + 1);
  return text;
}

std::string compiler_and_runtime() {
#if defined(__clang__)
  // Tested before __GNUC__, which clang defines too.
  std::string text = "clang " __clang_version__;
#elif defined(__GNUC__)
  std::string text = "g++ " __VERSION__;
#else
  std::string text = "C++ compiler";
#endif
#if defined(__GLIBCXX__)
  text += ", libstdc++ " + std::to_string(__GLIBCXX__);
#elif defined(_LIBCPP_VERSION)
  text += ", libc++ " + std::to_string(_LIBCPP_VERSION);
#endif
  return text;
}

}  // namespace

// "3.1 (abc) [X 12]" gives "3.1 [X 12]"; without a "(" the text is only trimmed.
std::string without_build_part(const std::string& version) {
  const auto paren = version.find('(');
  if (paren == std::string::npos) return trim(version);
  const auto bracket = version.find('[');
  std::string rest = bracket == std::string::npos ? std::string() : version.substr(bracket);
  return trim(trim(version.substr(0, paren)) + (rest.empty() ? "" : " " + rest));
}

wxString about_description(const wxString& heading) {
  const wxVersionInfo toolkit = wxGetLibraryVersionInfo();
  wxString text = heading;
  text << "\n" << without_build_part(compiler_and_runtime());
  text << "\n" << OpenSSL_version(OPENSSL_VERSION);
  text << "\n" << toolkit.GetVersionString();  // name and version
  // The returned struct is libcurl's own static data, so nothing is freed.
  text << "\n" << "libcurl " << curl_version_info(CURLVERSION_NOW)->version;
  return text;
}

}  // namespace mailvane::ui
