// What the About box says about the program and the libraries it runs on.
#pragma once

#include <wx/string.h>

#include <string>

namespace mailvane::ui {

inline constexpr const char* ABOUT_COPYRIGHT = "(C) 2026 the Mailvane developers";
extern const char* const ABOUT_WEBSITE;

// A version text without its parenthesised build part: the text before the first "(" joined to
// the text from the first "[" on, trimmed.
std::string without_build_part(const std::string& version);

// `heading` ("Includes:", translated) and one line per component with the version that is
// actually running: compiler and C++ runtime, TLS library, GUI toolkit, HTTP library of the
// OAuth client.
wxString about_description(const wxString& heading);

}  // namespace mailvane::ui
