// Opening the user's browser at the start page of an authorization (see oauth_redirect), which
// sends it on to the provider's authorization page.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace vaneproxy::oauth {

// Opens `url` for the user; false when no browser could be started. The URL goes on a command
// line, which every account of the machine can read: it must hold no secret. Returns soon after
// `stop` is requested.
using BrowserOpener = std::function<bool(const std::string& url, std::stop_token stop)>;

// The commands to try, in order, for `url`: each entry of `browser_variable` (the $BROWSER
// list, separated by colons, on Windows by semicolons with double quotes around a word that has
// blanks; "%s" stands for the URL, else the URL is appended), then the platform's URL opener
// program (none on Windows, where open_default_browser asks the shell).
std::vector<std::vector<std::string>> browser_commands(const std::optional<std::string>& browser_variable,
                                                       const std::string& url);

// Tries browser_commands for $BROWSER until one starts. Started directly, never through a shell,
// and without any toolkit, so that the token thread of a connection may call it as well as the
// GUI.
bool open_default_browser(const std::string& url, std::stop_token stop = {});

// The opener that authorizations use from now on; an empty function restores the default.
// A process-wide seam rather than a parameter: tests of the settings dialog reach the flow only
// through the dialog, which has no way to hand one in, and the program itself never sets it.
void set_browser_opener(BrowserOpener opener);
BrowserOpener current_browser_opener();

}  // namespace vaneproxy::oauth
