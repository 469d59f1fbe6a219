// The headless entry as a user runs it: its options, its run lines, SIGINT, and mail through it
// with the settings file in force.
#include <gtest/gtest.h>


#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <poll.h>
#include <regex>
#include <set>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "line_client.hpp"
#include "peers.hpp"
#include "test_ca.hpp"
#include "test_paths.hpp"

namespace fs = std::filesystem;

namespace {

// vaneproxy with a home folder of its own, its standard input on a pipe and its standard output
// and error together on another, as a terminal shows them. No browser of the machine starts.
class Vaneproxy {
 public:
  Vaneproxy(const fs::path& home, const std::vector<std::string>& arguments) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      dup2(out[1], STDERR_FILENO);
      close(in[1]);
      close(out[0]);
      setenv("HOME", home.c_str(), 1);
      setenv("BROWSER", "/bin/false", 1);
      unsetenv("DISPLAY");
      unsetenv("WAYLAND_DISPLAY");
      std::vector<char*> argv{const_cast<char*>(vaneproxy_program().c_str())};
      for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(vaneproxy_program().c_str(), argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    input_fd_ = in[1];
    output_fd_ = out[0];
  }
  ~Vaneproxy() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(input_fd_);
    close(output_fd_);
  }

  // Reads standard output until it holds `needle`; false after the timeout.
  bool wait_for(const std::string& needle, int timeout_ms = 10000) {
    return read_until([&] { return output_.find(needle) != std::string::npos; }, timeout_ms);
  }

  // Reads standard output until `pattern` matches it; the match's groups, none after the timeout.
  std::vector<std::string> wait_for_match(const std::regex& pattern, int timeout_ms = 10000) {
    std::smatch match;
    if (!read_until([&] { return std::regex_search(output_, match, pattern); }, timeout_ms)) return {};
    return {std::next(match.begin()), match.end()};
  }

  // Writes `text` to standard input, as typed or pasted.
  void type(const std::string& text) const {
    if (write(input_fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      throw std::runtime_error("write to standard input");
  }

  // Reads standard output to its end and returns the exit status; -1 when the process has not
  // ended within the timeout.
  int wait_exit(int timeout_ms) {
    read_until([] { return false; }, timeout_ms);
    if (!ended_) return -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Sends the signal and returns the exit status as wait_exit does.
  int stop(int signal, int timeout_ms = 5000) {
    kill(pid_, signal);
    return wait_exit(timeout_ms);
  }

  const std::string& output() const { return output_; }

  // Leaves the process no descriptor to open: its limit becomes its lowest free descriptor
  // number, which holds whatever it inherited or opened before. Returns that number.
  rlim_t use_up_file_descriptors() const {
    std::set<rlim_t> open;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/fd"))
      open.insert(std::stoul(entry.path().filename().string()));
    rlim_t lowest_free = 0;
    while (open.contains(lowest_free)) ++lowest_free;
    rlimit limit{};
    if (prlimit(pid_, RLIMIT_NOFILE, nullptr, &limit) != 0) throw std::runtime_error("prlimit");
    limit.rlim_cur = lowest_free;
    if (prlimit(pid_, RLIMIT_NOFILE, &limit, nullptr) != 0) throw std::runtime_error("prlimit");
    return lowest_free;
  }

 private:
  // Reads standard output until `done` holds; false at its end or after the timeout.
  bool read_until(const std::function<bool()>& done, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
              .count();
      pollfd fd{output_fd_, POLLIN, 0};
      if (ended_ || left <= 0 || poll(&fd, 1, static_cast<int>(left)) != 1) return false;
      char chunk[4096];
      const ssize_t n = read(output_fd_, chunk, sizeof chunk);
      if (n <= 0) {
        ended_ = true;
        return false;
      }
      output_.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
  }

  pid_t pid_ = -1;
  int input_fd_ = -1;
  int output_fd_ = -1;
  std::string output_;
  bool ended_ = false;
};

TEST(VaneproxyEntry, CommandLineOutcomes) {
  TempDir home;
  struct Case {
    std::string arguments;
    int status;
    std::string on_stdout, on_stderr;  // a text the stream must hold; empty: the stream stays empty
  } cases[] = {
      {"--help", 0, "smtp listen port (default: 8025)", ""},
      {"--no_smtp --no_pop", 2, "", "usage: vaneproxy"},
      {"--smtp_port twenty", 2, "", "usage: vaneproxy"},
      {"--no_such_option", 2, "", "usage: vaneproxy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    fs::path out = home.path / "out", err = home.path / "err";
    auto result = run_command("HOME=" + home.path.string() + " " + vaneproxy_program() + " " + c.arguments + " >" +
                              out.string() + " 2>" + err.string());
    EXPECT_EQ(result.status, c.status);
    for (auto [file, expected] : {std::pair{out, c.on_stdout}, std::pair{err, c.on_stderr}}) {
      std::string text = read_file(file);
      if (expected.empty())
        EXPECT_EQ(text, "");
      else
        EXPECT_NE(text.find(expected), std::string::npos) << text;
    }
  }
}

TEST(VaneproxyEntry, ServesUntilSigintAndStopsCleanly) {
  TempDir home;
  Vaneproxy proxy(home.path, {"-v", "--pop_port", "0", "--smtp_port", "0", "--imap_port", "0"});
  ASSERT_TRUE(proxy.wait_for("): pop\n")) << proxy.output();
  EXPECT_EQ(proxy.stop(SIGINT), 0);
  const std::string& text = proxy.output();
  EXPECT_TRUE(text.starts_with("=== Start ===\nlocal ip: ")) << text;
  EXPECT_NE(text.find("): smtp\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("=== Stop ===\n")) << text;
}

// A home folder whose settings file points the proxy at the test peers, through a client
// configuration with a sign-in port of its own; with alice's token unless `signed_in` is false.
struct ProxyHome {
  ProxyHome(const Peers& peers, bool smtp, bool signed_in = true) {
    fs::create_directories(store);
    auto config = nlohmann::json::parse(read_file(peers.client_config()));
    config["installed"]["_redirect_port"] = redirect_port;
    std::ofstream(client_config) << config.dump();
    std::ofstream(store / "mailvane_ini.json") << nlohmann::json{
        {"email", ""}, {"built_in", false}, {"path", client_config}, {"smtp", smtp},
        {"smtp_port", smtp_port}, {"pop", true}, {"pop_port", pop_port}, {"imap", true},
        {"imap_port", imap_port}, {"start_init", false},
        {"to_cc_max", 10}, {"to_cc_exclude", ""}, {"send_delay", 5}, {"remove_header", false},
        {"block_list", "@blocked.test"}};
    if (signed_in) peers.write_token_file(store, alice, peers.token(alice));
  }

  // The names of the token files in the store.
  std::set<std::string> token_files() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(store))
      if (entry.path().filename().string().starts_with("token-")) names.insert(entry.path().filename());
    return names;
  }

  const std::string alice = "alice@example.test";
  TempDir home;
  const fs::path store = home.path / ".local/share/Mailvane";
  const fs::path client_config = home.path / "client_config.json";
  const int pop_port = free_port(), smtp_port = free_port(), imap_port = free_port(),
            redirect_port = free_port();
};

TEST(VaneproxyEntry, MailGoesThroughWithTheSettingsFileInForce) {
  Peers peers;
  ProxyHome setup(peers, true);
  const auto& [alice, home, store, client_config, pop_port, smtp_port, imap_port, redirect_port] = setup;

  // The settings file turns SMTP on over --no_smtp, and the provider is greeted with an address.
  Vaneproxy proxy(home.path, {"-v", "--no_smtp", "--ca_file", peers.ca_file()});
  ASSERT_TRUE(proxy.wait_for("): pop\n")) << proxy.output();

  auto first = run_command("curl -sS pop3://127.0.0.1:" + std::to_string(pop_port) + "/1 -u " + alice + ":x");
  EXPECT_EQ(first.status, 0);
  EXPECT_TRUE(first.output == peers.mailbox_messages().at(0));
  auto over_imap =
      run_command("curl -sS 'imap://127.0.0.1:" + std::to_string(imap_port) + "/INBOX;UID=1' -u " + alice + ":x");
  EXPECT_EQ(over_imap.status, 0) << proxy.output();
  EXPECT_TRUE(over_imap.output == peers.mailbox_messages().at(0)) << over_imap.output.size() << " bytes";

  const fs::path message = home.path / "message.eml";
  const std::string text = "From: alice@example.test\r\nTo: bob@example.test\r\nSubject: headless\r\n\r\nHi.\r\n";
  std::ofstream(message, std::ios::binary) << text;
  auto send = [&](const std::string& rcpt) {
    return run_command("curl -sS smtp://127.0.0.1:" + std::to_string(smtp_port) + " --mail-from " + alice +
                       " --mail-rcpt " + rcpt + " -u " + alice + ":x -T " + message.string() + " 2>/dev/null")
        .status;
  };
  EXPECT_EQ(send("bob@example.test"), 0);
  EXPECT_NE(send("eve@blocked.test"), 0);
  ASSERT_TRUE(proxy.wait_for("<<! b'452 Matched block list\\r\\n'")) << proxy.output();
  EXPECT_NE(proxy.output().find("!>> b'EHLO [1"), std::string::npos) << proxy.output();

  auto sink = peers.sink_messages();
  ASSERT_EQ(sink.size(), 1u);
  EXPECT_EQ(sink[0].rcpt_tos, std::vector<std::string>{"bob@example.test"});
  EXPECT_TRUE(sink[0].data.ends_with(text));
  EXPECT_EQ(proxy.stop(SIGTERM), 0);
  EXPECT_NE(proxy.output().find("No one to confirm sending"), std::string::npos);
}

// Whether the server sends something on `socket` within `timeout_ms`.
bool answers_within(asio::ip::tcp::socket& socket, int timeout_ms) {
  pollfd fd{socket.native_handle(), POLLIN, 0};
  return poll(&fd, 1, timeout_ms) == 1;
}

// Out of file descriptors, the listener stops accepting for a while and says so once; the
// connections it holds go on, and once some of them close it accepts again.
TEST(VaneproxyEntry, RunningOutOfFileDescriptorsDelaysNewConnections) {
#ifdef __SANITIZE_ADDRESS__
  // UBSan's vptr check opens a pipe to probe memory; out of descriptors it reports a false error.
  GTEST_SKIP() << "the sanitizers' runtime needs file descriptors of its own";
#endif
  Peers peers;
  ProxyHome setup(peers, false);
  Vaneproxy proxy(setup.home.path, {"-v", "--no_smtp", "--ca_file", peers.ca_file()});
  ASSERT_TRUE(proxy.wait_for("): pop\n")) << proxy.output();

  // Three greeted clients, each holding two descriptors of the proxy: its own and the provider's.
  asio::io_context io;
  const asio::ip::tcp::endpoint listener{asio::ip::make_address("127.0.0.1"),
                                         static_cast<unsigned short>(setup.pop_port)};
  auto connect = [&] {
    asio::ip::tcp::socket client(io);
    client.connect(listener);
    return client;
  };
  std::vector<asio::ip::tcp::socket> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(connect());
    ASSERT_TRUE(answers_within(held.back(), 5000)) << proxy.output();
  }
  proxy.use_up_file_descriptors();

  // The kernel completes the connection; the proxy cannot take it and it waits in the backlog.
  asio::ip::tcp::socket waiting = connect();
  EXPECT_FALSE(answers_within(waiting, 1000)) << "accepted without a free descriptor";
  const std::string exhausted = "system_error: The pop listener waits for free file descriptors: Too many open files\n";
  ASSERT_TRUE(proxy.wait_for(exhausted)) << proxy.output();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // several more tries to accept

  held.clear();
  ASSERT_TRUE(answers_within(waiting, 10000)) << "the waiting client was never accepted";
  std::string greeting(64, '\0');
  greeting.resize(waiting.read_some(asio::buffer(greeting)));
  EXPECT_EQ(greeting, "+OK Dovecot (Debian) ready.\r\n");
  waiting.close();

  auto retrieved = run_command("curl -sS pop3://127.0.0.1:" + std::to_string(setup.pop_port) + "/1 -u " +
                               setup.alice + ":x");
  EXPECT_EQ(retrieved.status, 0);
  EXPECT_TRUE(retrieved.output == peers.mailbox_messages().at(0));
  const std::string& text = proxy.output();
  EXPECT_EQ(text.find(exhausted), text.rfind(exhausted)) << "one error line per episode:\n" << text;
  EXPECT_EQ(proxy.stop(SIGTERM), 0);
}

// How long a sign-in of --authorize may take once the person has done their part: a device
// sign-in is polled every few seconds.
constexpr int SIGN_IN_END_MS = 30000;

// --authorize as a person at a terminal runs it, with the headless browser as the person's
// browser and Dovecot, through the proxy, as the judge of the stored token.
class VaneproxyAuthorize : public ::testing::Test {
 protected:
  // vaneproxy --authorize for `user`, with `options` after it.
  Vaneproxy authorize(const std::string& user, const std::vector<std::string>& options = {}) const {
    std::vector<std::string> arguments = {"--authorize", user, "--ca_file", peers.ca_file()};
    arguments.insert(arguments.end(), options.begin(), options.end());
    return Vaneproxy(setup.home.path, arguments);
  }

  // Whether the proxy, started anew with the token that --authorize stored, gets `user` into the
  // mailbox at the provider: POP3 with the message list.
  ::testing::AssertionResult logs_in_through_proxy(const std::string& user) const {
    Vaneproxy proxy(setup.home.path, {"-v", "--no_smtp", "--ca_file", peers.ca_file()});
    if (!proxy.wait_for("): pop\n")) return ::testing::AssertionFailure() << proxy.output();
    const int listed = run_command("curl -sS -m 30 pop3://127.0.0.1:" + std::to_string(setup.pop_port) +
                                   "/ -u " + user + ":x >/dev/null")
                           .status;
    proxy.stop(SIGTERM);
    if (listed != 0)
      return ::testing::AssertionFailure() << "curl exit status " << listed << "\n" << proxy.output();
    return ::testing::AssertionSuccess();
  }

  Peers peers;
  ProxyHome setup{peers, false, false};
};

// The browser on another machine cannot reach the listener: the address it ended on is pasted,
// after lines that are no address of this sign-in, blanks around it.
TEST_F(VaneproxyAuthorize, PastedRedirectCompletesTheSignIn) {
  Vaneproxy signing_in = authorize(setup.alice);
  const auto address = signing_in.wait_for_match(std::regex("sign in:\n(\\S+)\n"));
  ASSERT_EQ(address.size(), 1u) << signing_in.output();
  const std::string redirect = peers.redirect_address(address[0], setup.alice);
  ASSERT_TRUE(redirect.starts_with("http://localhost:" + std::to_string(setup.redirect_port) + "/?"));
  signing_in.type("no address\n\nhttp://localhost:" + std::to_string(setup.redirect_port) +
                  "/?state=forged&code=forged\n");
  ASSERT_TRUE(signing_in.wait_for("Unknown authorization\n")) << signing_in.output();
  signing_in.type("\n  " + redirect + " \n\n");
  EXPECT_EQ(signing_in.wait_exit(SIGN_IN_END_MS), 0) << signing_in.output();
  EXPECT_NE(signing_in.output().find("Authorization complete\nSigned in as " + setup.alice),
            std::string::npos)
      << signing_in.output();
  EXPECT_EQ(setup.token_files(), std::set<std::string>{"token-" + setup.alice + ".json"});
  EXPECT_TRUE(logs_in_through_proxy(setup.alice));
}

TEST_F(VaneproxyAuthorize, CodeEnteredOnAnotherDeviceCompletesTheSignIn) {
  const std::string bob = "bob@example.test";
  Vaneproxy signing_in = authorize(bob, {"--device"});
  const auto told = signing_in.wait_for_match(
      std::regex("To sign in, open (\\S+) on any device and enter the code (\\S+)\n"));
  ASSERT_EQ(told.size(), 2u) << signing_in.output();
  EXPECT_EQ(peers.authorize(told[0], {"--device-code", told[1], "--browser", "--user", bob}), 0);
  EXPECT_EQ(signing_in.wait_exit(SIGN_IN_END_MS), 0) << signing_in.output();
  EXPECT_NE(signing_in.output().find("Signed in as " + bob), std::string::npos) << signing_in.output();
  EXPECT_EQ(setup.token_files(), std::set<std::string>{"token-" + bob + ".json"});
  EXPECT_TRUE(logs_in_through_proxy(bob));
}

// A sign-in that cannot start, or that is stopped while it waits for the person, ends at once
// and leaves no token file.
TEST_F(VaneproxyAuthorize, FailuresEndTheSignInWithoutAToken) {
  struct Case {
    std::string name;
    std::vector<std::string> arguments;
    std::string waiting;  // what it says while it waits for the signal; empty: it waits for none
    int signal;
    int status;
    std::string said;
  };
  constexpr const char* CANCELLED = "Authorization cancelled";
  const Case cases[] = {
      {"no mail address", {"alice"}, "", 0, 2, "not a mail address: alice"},
      {"SIGTERM at the paste prompt", {setup.alice}, "press Enter.\n", SIGTERM, 1, CANCELLED},
      {"SIGINT while the device polls", {setup.alice, "--device"}, "enter the code ", SIGINT, 1, CANCELLED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Vaneproxy signing_in = authorize(c.arguments.at(0), {c.arguments.begin() + 1, c.arguments.end()});
    if (c.signal != 0) {
      ASSERT_TRUE(signing_in.wait_for(c.waiting)) << signing_in.output();
    }
    // Far below the sign-in's own time limit, with room for a busy machine.
    const int status = c.signal == 0 ? signing_in.wait_exit(10000) : signing_in.stop(c.signal, 10000);
    EXPECT_EQ(status, c.status) << signing_in.output();
    EXPECT_NE(signing_in.output().find(c.said), std::string::npos) << signing_in.output();
    EXPECT_EQ(setup.token_files(), std::set<std::string>{});
  }
}

}  // namespace
