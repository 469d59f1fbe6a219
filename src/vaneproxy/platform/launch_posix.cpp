// Starting a program (the browser) on POSIX systems: posix_spawnp and a reaper thread.
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "vaneproxy/platform/launch.hpp"

extern char** environ;

namespace vaneproxy {

namespace {

// A URL opener that fails reports so quickly; one still running by then has taken the URL.
constexpr std::chrono::seconds OPENER_CHECK_TIME{3};

}  // namespace

bool launch(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  std::vector<char*> raw;
  for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
  raw.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, raw[0], nullptr, nullptr, raw.data(), environ) != 0) return false;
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
  if (result.wait_for(OPENER_CHECK_TIME) != std::future_status::ready) return true;
  int st = result.get();
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

}  // namespace vaneproxy
