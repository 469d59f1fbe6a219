/*
 * Starts the relay script as a child process and talks to it over two pipes, one line out and one
 * line back for each command. The first line from the child is JSON with its ports; ports_ is null
 * until then, which also gives read_line() the longer timeout. No lock pairs a command with its
 * reply, so calls must come one after the other.
 */
#include "fault_relay.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "test_paths.hpp"

extern char** environ;

namespace {

// Debian's Python, as for the harness it imports.
constexpr const char* PYTHON = "/usr/bin/python3";
// The relay makes a certificate and opens three listeners before it answers.
constexpr int START_TIMEOUT_MS = 20000;
constexpr int REPLY_TIMEOUT_MS = 10000;

}  // namespace

FaultRelay::FaultRelay(const Peers& peers) {
  int to[2], from[2];
  // Close-on-exec covers all four ends; the copies that adddup2 makes on 0 and 1 lose the flag.
  // The child thus holds no write end of its own input and sees the end of file when end() closes
  // it.
  if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "pipe2");
  std::vector<std::string> words = {PYTHON, source_path("tests/peers/fault_relay.py"), "--state",
                                    peers.info().at("state_dir").get<std::string>()};
  std::vector<char*> argv;
  // The pointers lead into the strings of `words`, which must stay unchanged until the spawn.
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, to[0], 0);
  ::posix_spawn_file_actions_adddup2(&actions, from[1], 1);
  const int spawned = ::posix_spawn(&pid_, PYTHON, &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(to[0]);
  ::close(from[1]);
  to_relay_ = to[1];
  from_relay_ = from[0];
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (spawned != 0) {
    pid_ = -1;
    throw std::system_error(spawned, std::generic_category(), "posix_spawn fault_relay.py");
  }
  try {
    const std::string ready = read_line();
    if (ready.empty()) throw std::runtime_error("fault_relay.py ended before it listened");
    ports_ = nlohmann::json::parse(ready);
  } catch (...) {
    // A constructor that throws gets no destructor call, so the child has to be ended here.
    end();
    throw;
  }
}

FaultRelay::~FaultRelay() { end(); }

void FaultRelay::end() {
  // End of its standard input ends the relay; a relay that does not end is killed.
  ::close(to_relay_);
  ::close(from_relay_);
  if (pid_ < 0) return;
  int status = 0;
  // 100 rounds of 50 ms give the relay about 5 seconds to end by itself.
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
}

void FaultRelay::arm(const std::string& proto, const std::string& step, const std::string& kind) {
  if (command("arm " + proto + " " + step + " " + kind) != "ok") throw std::runtime_error("arm refused");
}

void FaultRelay::randomize(unsigned seed, double rate) {
  // std::to_string writes the rate with six decimals: 0.25 goes out as "0.250000".
  if (command("random " + std::to_string(seed) + " " + std::to_string(rate)) != "ok")
    throw std::runtime_error("random refused");
}

nlohmann::json FaultRelay::fired() { return nlohmann::json::parse(command("fired")); }

std::string FaultRelay::command(const std::string& line) {
  const std::string text = line + "\n";
  if (::write(to_relay_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    throw std::system_error(errno, std::generic_category(), "write to fault_relay.py");
  return read_line();
}

std::string FaultRelay::read_line() {
  // One deadline for the whole line, not for each read: if the first piece of a reply takes 3 of
  // the 10 seconds, the next poll gets 7.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(
                                                                 ports_.is_null() ? START_TIMEOUT_MS : REPLY_TIMEOUT_MS);
  for (;;) {
    if (auto newline = buffer_.find('\n'); newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      // Bytes after the line end stay for the next call: "ok\n[]" returns "ok" and leaves "[]".
      buffer_.erase(0, newline + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd fd{from_relay_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) != 1)
      throw std::runtime_error("fault_relay.py did not answer in time");
    char chunk[4096];
    const ssize_t n = ::read(from_relay_, chunk, sizeof chunk);
    // The end of the relay's output gives an empty line: the constructor reports it as an early
    // end, arm() and randomize() as a refusal, and in fired() the JSON parser throws on it.
    if (n <= 0) return std::string();
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}
