/*
 * Turns the command line into the shared args and params, and on POSIX systems sets up the signal
 * mask that a stop relies on. The configuration is filled in step by step and published once it is
 * complete, so the order of the steps matters.
 */
#include "vaneproxy/config/startup.hpp"

#ifndef _WIN32
#include <pthread.h>
#endif

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "vaneproxy/config/params.hpp"
#include "vaneproxy/log/output.hpp"
#include "vaneproxy/platform/sigpipe.hpp"

namespace vaneproxy {

#ifndef _WIN32
sigset_t block_stop_signals() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  return stop_signals;
}
#endif

std::optional<int> start_engine(int argc, char** argv) {
  ignore_sigpipe();
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  ParseResult parsed = parse_args(arguments, std::cout, std::cerr);
  // Nothing shared has changed up to here: args and params are assigned only when the program goes
  // on.
  if (parsed.exit_status) return parsed.exit_status;
  args = parsed.args;
  try {
    params = Params(args.client_secret_file);
    if (args.email && !args.email->empty()) {
      params.email = *args.email;
      if (args.verbose) print_line("email: " + *args.email);
    }
    // Also with --no_smtp: the settings file, read after this, may turn the SMTP proxy on.
    params.ip_addr = get_ip();
    // Stays last: an exception from any step before it skips the publishing and ends in status 1.
    publish_params();
  } catch (const std::exception& e) {
    std::cerr << PROG << ": error: " << e.what() << std::endl;
    return 1;
  }
  return std::nullopt;
}

}  // namespace vaneproxy
