// Start-up of the proxy engine, shared by the headless entry and the tray application.
#pragma once

#include <optional>
#ifndef _WIN32
#include <csignal>
#endif

namespace vaneproxy {

// Builds `args` and `params` from the command line. Returns the exit status when the program
// must end now: 0 after help, 2 after an option fault, 1 when the client configuration cannot
// be loaded (reported on standard error).
std::optional<int> start_engine(int argc, char** argv);

#ifndef _WIN32
// Blocks SIGINT and SIGTERM in the calling thread, and so in every thread it starts later, and
// returns that set: one thread then takes them with sigwait, and a stop goes through the same
// path as the tray's Stop. Call it before any other thread exists. (Windows: ConsoleStop.)
sigset_t block_stop_signals();
#endif

}  // namespace vaneproxy
