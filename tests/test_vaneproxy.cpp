// The headless entry as a user runs it: its options, its run lines, SIGINT, and mail through it
// with the settings file in force.
#include <gtest/gtest.h>


#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <poll.h>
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

namespace fs = std::filesystem;

namespace {

// vaneproxy with a home folder of its own and its standard output on a pipe.
class Vaneproxy {
 public:
  Vaneproxy(const fs::path& home, const std::vector<std::string>& arguments) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      setenv("HOME", home.c_str(), 1);
      std::vector<char*> argv{const_cast<char*>(VANEPROXY_BIN)};
      for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(VANEPROXY_BIN, argv.data());
      _exit(127);
    }
    close(out[1]);
    output_fd_ = out[0];
  }
  ~Vaneproxy() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(output_fd_);
  }

  // Reads standard output until it holds `needle`; false after the timeout.
  bool wait_for(const std::string& needle, int timeout_ms = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (output_.find(needle) == std::string::npos) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now()).count());
      pollfd fd{output_fd_, POLLIN, 0};
      if (left <= 0 || poll(&fd, 1, left) != 1) return false;
      char chunk[4096];
      ssize_t n = read(output_fd_, chunk, sizeof chunk);
      if (n <= 0) return false;
      output_.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
  }

  // Sends the signal and returns the exit status.
  int stop(int signal) {
    kill(pid_, signal);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    wait_for("\n=== Stop ===\n", 2000);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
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
  pid_t pid_ = -1;
  int output_fd_ = -1;
  std::string output_;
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
    auto result = run_command("HOME=" + home.path.string() + " " VANEPROXY_BIN " " + c.arguments + " >" +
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

// A home folder whose settings file points the proxy at the test peers, with alice's token.
struct ProxyHome {
  ProxyHome(const Peers& peers, bool smtp) {
    fs::create_directories(store);
    std::ofstream(store / "mailvane_ini.json") << nlohmann::json{
        {"email", ""}, {"built_in", false}, {"path", peers.client_config()}, {"smtp", smtp},
        {"smtp_port", smtp_port}, {"pop", true}, {"pop_port", pop_port}, {"imap", true},
        {"imap_port", imap_port}, {"start_init", false},
        {"to_cc_max", 10}, {"to_cc_exclude", ""}, {"send_delay", 5}, {"remove_header", false},
        {"block_list", "@blocked.test"}};
    peers.write_token_file(store, alice, peers.token(alice));
  }

  const std::string alice = "alice@example.test";
  TempDir home;
  const fs::path store = home.path / ".local/share/Mailvane";
  const int pop_port = free_port(), smtp_port = free_port(), imap_port = free_port();
};

TEST(VaneproxyEntry, MailGoesThroughWithTheSettingsFileInForce) {
  Peers peers;
  ProxyHome setup(peers, true);
  const auto& [alice, home, store, pop_port, smtp_port, imap_port] = setup;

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

}  // namespace
