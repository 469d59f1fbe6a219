// Starting the browser on POSIX systems: what the started program inherits from the proxy.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vaneproxy/config/startup.hpp"
#include "vaneproxy/platform/launch.hpp"
#include "vaneproxy/platform/sigpipe.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The "Name: value" lines of a /proc status file; empty when the process has gone.
std::map<std::string, std::string> read_status(const fs::path& path) {
  std::map<std::string, std::string> fields;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream value(line.substr(colon + 1));
    value >> fields[line.substr(0, colon)];
  }
  return fields;
}

// The processes this one started that have not been reaped. Found through /proc rather than told
// by the stand-in browser: a shell would have to report it, and shells clear the signal mask
// they start with, which would hide the very thing looked at.
std::vector<pid_t> children() {
  std::vector<pid_t> found;
  const auto self = std::to_string(::getpid());
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (read_status(entry.path() / "status")["PPid"] == self) found.push_back(std::stoi(name));
  }
  return found;
}

bool holds_signal(const std::string& hex_mask, int signal) {
  return (std::stoull(hex_mask, nullptr, 16) >> (signal - 1)) & 1U;
}

bool ends_within(pid_t pid, std::chrono::seconds limit) {
  // launch's own thread reaps it; after that the ID is gone.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(Launch, BrowserStartsWithoutTheProxysSignalMaskAndIgnoredSignals) {
  // As in the programs: SIGPIPE ignored in the whole process, the stop signals blocked in the
  // thread that opens the browser. A stop already requested returns without the opener's wait;
  // posix_spawnp has returned after the exec, so the browser's masks are final by then.
  vaneproxy::ignore_sigpipe();
  bool started = false;
  std::thread([&] {
    vaneproxy::block_stop_signals();
    std::stop_source stop;
    stop.request_stop();
    started = vaneproxy::launch({"sleep", "60"}, stop.get_token());
  }).join();
  ASSERT_TRUE(started);
  const auto browsers = children();
  ASSERT_EQ(browsers.size(), 1U);
  const pid_t pid = browsers.front();

  auto status = read_status(fs::path("/proc") / std::to_string(pid) / "status");
  for (int signal : {SIGINT, SIGTERM}) EXPECT_FALSE(holds_signal(status["SigBlk"], signal)) << signal;
  EXPECT_FALSE(holds_signal(status["SigIgn"], SIGPIPE));

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  const bool ended = ends_within(pid, 5s);
  if (!ended) ::kill(pid, SIGKILL);
  EXPECT_TRUE(ended) << "SIGTERM did not end the browser";
}

}  // namespace
