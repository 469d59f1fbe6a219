// Starting a program (the browser) on POSIX systems: posix_spawnp and a reaper thread.
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <future>
#include <memory>
#include <thread>

#include "vaneproxy/platform/launch.hpp"

extern char** environ;

namespace vaneproxy {

namespace {

// A URL opener that fails reports so quickly; one still running by then has taken the URL.
constexpr std::chrono::seconds OPENER_CHECK_TIME{3};
// How often the judging looks at the stop request: a cancel must not wait for the judgement.
constexpr std::chrono::milliseconds STOP_CHECK_INTERVAL{50};

}  // namespace

bool launch(const std::vector<std::string>& argv, std::stop_token stop) {
  if (argv.empty()) return false;
  std::vector<char*> raw;
  for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
  raw.push_back(nullptr);
  // The browser gets standard input and output only: it would otherwise hold on to whatever
  // the process has open, the proxies' listening sockets and the sign-in's redirect listener
  // among them, and keep their ports taken for as long as it runs.
  posix_spawn_file_actions_t actions;
  if (::posix_spawn_file_actions_init(&actions) != 0) return false;
  std::unique_ptr<posix_spawn_file_actions_t, int (*)(posix_spawn_file_actions_t*)> destroy(
      &actions, ::posix_spawn_file_actions_destroy);
  if (::posix_spawn_file_actions_addclosefrom_np(&actions, 3) != 0) return false;
  // A spawned program keeps the caller's signal mask and the signals it ignores. The threads that
  // get here block SIGINT and SIGTERM (one thread of the program waits for them), and the program
  // ignores SIGPIPE: the browser would outlive a SIGTERM, and a pipe's reader going away would not
  // end its writers. It starts with no signal blocked, and these at their default action.
  posix_spawnattr_t attributes;
  if (::posix_spawnattr_init(&attributes) != 0) return false;
  std::unique_ptr<posix_spawnattr_t, int (*)(posix_spawnattr_t*)> destroy_attributes(
      &attributes, ::posix_spawnattr_destroy);
  sigset_t none;
  sigset_t defaults;
  ::sigemptyset(&none);
  ::sigemptyset(&defaults);
  for (int signal : {SIGINT, SIGTERM, SIGPIPE}) ::sigaddset(&defaults, signal);
  if (::posix_spawnattr_setsigmask(&attributes, &none) != 0 ||
      ::posix_spawnattr_setsigdefault(&attributes, &defaults) != 0 ||
      ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) != 0)
    return false;
  pid_t pid = 0;
  if (::posix_spawnp(&pid, raw[0], &actions, &attributes, raw.data(), environ) != 0) return false;
  // A browser may run for hours: reap it on a thread of its own, and judge only by how it
  // ends within the first seconds.
  auto status = std::make_shared<std::promise<int>>();
  auto result = status->get_future();
  std::thread([pid, status] {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    status->set_value(st);
  }).detach();
  const auto judged_at = std::chrono::steady_clock::now() + OPENER_CHECK_TIME;
  while (result.wait_for(STOP_CHECK_INTERVAL) != std::future_status::ready)
    if (stop.stop_requested() || std::chrono::steady_clock::now() >= judged_at) return true;
  int st = result.get();
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

}  // namespace vaneproxy
