// Starting another program, as the platform does it.
#pragma once

#include <stop_token>
#include <string>
#include <vector>

namespace vaneproxy {

// Starts argv[0] from PATH without a shell and without waiting for it to end. True when it
// started and did not fail at once, or when `stop` was requested while it was being judged.
bool launch(const std::vector<std::string>& argv, std::stop_token stop = {});

#ifdef _WIN32
// The command line that hands `argv` to a program as the C runtime (CommandLineToArgvW) splits
// it: each argument quoted where it needs it, backslashes before quotes doubled. Throws
// std::invalid_argument for an argument that is not UTF-8 or holds a NUL.
std::wstring windows_command_line(const std::vector<std::string>& argv);

// Opens `url` with the browser that the user has chosen for web addresses (the shell's
// association), without waiting for it. Takes only an http or https address in printable
// ASCII: the shell would run a program or open a file that another string names. False when the
// shell could not hand the address on.
bool open_url(const std::string& url);
#endif

}  // namespace vaneproxy
