/*
 * Drives the harness script through child processes: run_harness() spawns one for a command,
 * collects its standard output and waits for its exit. The constructor makes a state directory,
 * starts the peers and keeps the JSON they answer with in info_; later commands name the same
 * directory to reach the same instance. Tokens, revocations and sign-ins go through the harness,
 * while sink and mailbox messages are read straight from the files that info_ points to. The const
 * methods change neither member, and each works on its own locals.
 */
#include "peers.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "test_paths.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Debian's aiosmtpd is visible to this interpreter only.
constexpr const char* PYTHON = "/usr/bin/python3";

struct HarnessResult {
  int status;
  std::string output;
};

// Runs harness.py without a shell in between: the harness takes its parent, this process, as the
// owner whose end stops the peers even when the destructor never runs (a crash, a timeout).
// Standard output is captured; standard error stays the test's.
HarnessResult run_harness(const std::vector<std::string>& args) {
  std::vector<std::string> words = {PYTHON, source_path("tests/peers/harness.py")};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // data() points into the strings of `words`, so the vector must be complete before this loop and
  // outlive the spawn.
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  int fds[2];
  // Close-on-exec keeps a child started meanwhile by another thread from inheriting the write end,
  // which would hold back the end of file that the read loop waits for.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe2");
  }
  // The actions run in the order they are added: the pipe has to be on descriptor 1 before
  // closefrom shuts everything from 3 up, the pipe's original descriptors included.
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  // Nothing else of the test's: a listening socket of the program under test that the harness
  // kept open would hold its port after the program closed it.
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  int spawned = ::posix_spawn(&pid, PYTHON, &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // The error number is the return value of posix_spawn, not errno.
  if (spawned != 0) {
    ::close(fds[0]);
    throw std::system_error(spawned, std::generic_category(), "posix_spawn " + words[1]);
  }
  std::string output;
  char buffer[4096];
  // Reads to the end of file before waiting for the exit: a child with more output than the pipe
  // holds would block in its write and never exit. An interrupted read is tried again, and another
  // error ends the loop with what has come so far.
  for (;;) {
    ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n > 0) {
      output.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  int status = 0;
  // A signal may interrupt the wait; giving up then would leave a zombie and a status of 0 that
  // reads as success.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A harness ended by a signal gets 128 plus its number, as in a shell: SIGKILL (9) gives 137,
  // which callers see as a failure.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), output};
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Throws instead of returning an empty text, which would pass for an empty message.
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// `text` without the line end and blanks that end it.
std::string trimmed(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

}  // namespace

Peers::Peers(PeersOptions options) {
  // Short on purpose: Dovecot's unix sockets live under it.
  std::string pattern = "/tmp/vp-XXXXXX";
  // mkdtemp replaces the six X's in place, so afterwards `pattern` holds the name of the new
  // directory, such as /tmp/vp-a1B2c3.
  if (!::mkdtemp(pattern.data())) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  state_dir_ = pattern;
  std::vector<std::string> args = {"start", "--state", state_dir_, "--token-ttl",
                                   std::to_string(options.token_ttl), "--device-code-ttl",
                                   std::to_string(options.device_code_ttl)};
  if (!options.mail) args.push_back("--no-mail");
  if (options.starttls) args.push_back("--starttls");
  if (options.tls_resumption) args.push_back("--tls-resumption");
  HarnessResult result = run_harness(args);
  if (result.status != 0) {
    // The destructor does not run for an object whose constructor throws, so the directory is
    // removed here. The error_code keeps a failed removal from hiding the start failure.
    std::error_code ignored;
    fs::remove_all(state_dir_, ignored);
    throw std::runtime_error("test peers did not start (harness.py exit status " +
                             std::to_string(result.status) + ", details on standard error)");
  }
  info_ = nlohmann::json::parse(result.output);
}

Peers::~Peers() { run_harness({"stop", "--state", state_dir_}); }

std::string Peers::ca_file() const { return info_.at("ca_file").get<std::string>(); }

std::string Peers::client_config() const { return info_.at("client_config").get<std::string>(); }

std::string Peers::token(const std::string& user) const {
  HarnessResult result = run_harness({"token", "--state", state_dir_, "--user", user});
  if (result.status != 0) throw std::runtime_error("harness.py token failed for " + user);
  // The harness's output may end in a line end, which would break a header or a command line built
  // with the token.
  return trimmed(std::move(result.output));
}

Peers::Grant Peers::grant(const std::string& user) const {
  HarnessResult result = run_harness({"token", "--state", state_dir_, "--user", user, "--with-refresh"});
  if (result.status != 0) throw std::runtime_error("harness.py token failed for " + user);
  // The parser skips white space around the JSON, so this output needs no trimming.
  const auto answer = nlohmann::json::parse(result.output);
  return {answer.at("access_token"), answer.at("refresh_token")};
}

void Peers::revoke(const std::string& token, bool access_only) const {
  // "--token=" keeps a token that begins with "-" (URL-safe Base64 may) from reading as an option.
  std::vector<std::string> command = {"revoke", "--state", state_dir_, "--token=" + token};
  if (access_only) command.push_back("--access-only");
  if (run_harness(command).status != 0)
    throw std::runtime_error("harness.py revoke failed");
}

int Peers::authorize(const std::string& url, const std::vector<std::string>& extra_args) const {
  std::vector<std::string> args = {"authorize", "--state", state_dir_, "--url", url};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  return run_harness(args).status;
}

std::string Peers::redirect_address(const std::string& url, const std::string& user) const {
  HarnessResult result = run_harness(
      {"authorize", "--state", state_dir_, "--url", url, "--user", user, "--browser", "--print-redirect"});
  if (result.status != 0)
    throw std::runtime_error("harness.py authorize --print-redirect failed for " + user);
  return trimmed(std::move(result.output));
}

std::string after_received(const std::string& data) {
  if (!data.starts_with("Received:")) return "(no Received: field first) " + data;
  std::size_t next = 0;
  // Goes on while the next line begins with a blank or tab, which marks a folded field. In
  // "Received: from a\r\n\tby b\r\nSubject: x" the first pass stops at the tab at 18, the second
  // at the "S" at 25, and the text from there on is returned.
  do next = data.find("\r\n", next) + 2;
  while (next < data.size() && (data[next] == ' ' || data[next] == '\t'));
  return data.substr(next);
}

std::vector<SinkMessage> Peers::sink_messages() const {
  // The sink writes N.eml first and N.json last: a message counts once its N.json is there.
  std::vector<SinkMessage> messages;
  const fs::path sink = info_.at("sink_dir").get<std::string>();
  // Counts from 1 up to the first gap: with 1.json, 2.json and 4.json there, two messages come
  // back. The order is that of the numbers, not of a directory listing, where 10 might come before
  // 2.
  for (int n = 1; fs::exists(sink / (std::to_string(n) + ".json")); ++n) {
    auto envelope = nlohmann::json::parse(read_file(sink / (std::to_string(n) + ".json")));
    messages.push_back({envelope.at("mail_from").get<std::string>(),
                        envelope.at("rcpt_tos").get<std::vector<std::string>>(),
                        read_file(sink / (std::to_string(n) + ".eml"))});
  }
  return messages;
}

std::vector<std::string> Peers::mailbox_messages() const {
  std::vector<std::string> messages;
  // The result follows the order of the list in info_, so an index names the same message in both.
  for (const auto& path : info_.at("mailbox").at("messages")) {
    messages.push_back(read_file(path.get<std::string>()));
  }
  return messages;
}

void Peers::write_token_file(const std::filesystem::path& store_dir, const std::string& user,
                             const std::string& token, const std::string& refresh_token) const {
  const auto& oauth = info_.at("oauth");
  std::filesystem::create_directories(store_dir);
  nlohmann::json file = {{"token", token},
                         {"token_uri", oauth.at("token_uri")},
                         {"client_id", "*"},
                         {"client_secret", "*"},
                         {"scopes", {oauth.at("scope")}}};
  // Without a refresh token the key is left out altogether rather than written empty.
  if (!refresh_token.empty()) file["refresh_token"] = refresh_token;
  // Replaces a token file that `user` already has in this folder. The stream closes within the
  // statement, so the file is complete when the method returns.
  std::ofstream(store_dir / ("token-" + user + ".json")) << file.dump(2);
}
