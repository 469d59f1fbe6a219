// The monitor window under load, on a virtual display of its own. First a thread writes protocol
// lines at 10,000 a second for 10 seconds while the window is open: how many lines the window
// shows a second, the largest gap between two ticks of its timer (the time the GUI stood still)
// and the process's memory. Then a 20 MB message retrieved through the proxy from the test
// peers' Dovecot with the window closed (the reference, measured in the same run) and open, and
// the memory and the lines the window keeps once the whole message has gone through it.
#include <wx/app.h>

#include <algorithm>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gui_support.hpp"
#include "monitor.hpp"
#include "peers.hpp"
#include "tray_fixture.hpp"
#include "vaneproxy/config/options.hpp"
#include "vaneproxy/config/params.hpp"
#include "vaneproxy/log/output.hpp"
#include "vaneproxy/log/protocol_log.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using mailvane::ui::Monitor;

namespace {

constexpr int LINES_PER_SECOND = 10000;
constexpr int WRITE_SECONDS = 10;
constexpr int LARGE_MESSAGE = 3;  // the mailbox's message of about 20 MB
constexpr int ROUNDS = 2;

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// A field of /proc/self/status in MiB: VmRSS now, VmHWM the peak so far.
double memory_mib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1)) / 1024;
  return 0;
}

void print_memory(const char* when) {
  std::printf("  memory %-34s %7.1f MiB resident, %7.1f MiB peak\n", when, memory_mib("VmRSS"),
              memory_mib("VmHWM"));
}

// Runs `work` on a thread of its own while the GUI goes on; returns how long it took.
Clock::duration while_gui_runs(const std::function<void()>& work) {
  std::atomic<bool> done = false;
  const auto start = Clock::now();
  std::thread thread([&] {
    work();
    done = true;
  });
  gui_test::pump_until([&] { return done.load(); }, 10min);
  thread.join();
  return Clock::now() - start;
}

// The times of the window's timer ticks.
class TickLog {
 public:
  explicit TickLog(Monitor& monitor) {
    monitor.Bind(
        wxEVT_TIMER,
        [this](wxTimerEvent& event) {
          ticks_.push_back(Clock::now());
          event.Skip();  // the window's own flush runs as well
        },
        monitor.timer.GetId());
  }
  Clock::duration largest_gap() const {
    Clock::duration gap{};
    for (std::size_t i = 1; i < ticks_.size(); ++i) gap = std::max(gap, ticks_[i] - ticks_[i - 1]);
    return gap;
  }
  std::size_t count() const { return ticks_.size(); }

 private:
  std::vector<Clock::time_point> ticks_;
};

// All three without copying the control's text, which would cost more than the log itself.
long lines_shown(Monitor& monitor) {
  return monitor.logger->GetNumberOfLines() - 1;
}

// The number that the newest line shown carries (see steady_lines), -1 before there is one: the
// window keeps only the newest lines, so their count says nothing of how many have come.
long newest_shown(Monitor& monitor) {
  const wxString last = monitor.logger->GetLineText(lines_shown(monitor) - 1);
  const int at = last.Find("+OK ");
  long number = -1;
  if (at != wxNOT_FOUND) last.Mid(at + 4, 7).ToLong(&number);
  return number;
}

// Whether one of the last few lines starts with `text` (an error line may follow the session).
bool ends_near(Monitor& monitor, const wxString& text) {
  const long last = lines_shown(monitor) - 1;
  for (long line = last; line >= 0 && line > last - 4; --line)
    if (monitor.logger->GetLineText(line).StartsWith(text)) return true;
  return false;
}

void steady_lines(Tray& tray) {
  std::printf("%d protocol lines a second for %d s, monitor open\n", LINES_PER_SECOND, WRITE_SECONDS);
  print_memory("before the window opens");
  tray.with_monitor([&](Monitor& monitor) {
    TickLog ticks(monitor);
    const int total = LINES_PER_SECOND * WRITE_SECONDS;
    // The provider's and the client's lines alternate, so that every line starts a colour run:
    // the most appends a flush can have.
    // Each line carries its number, of seven digits.
    std::string content = "+OK 0000000 ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz\r\n";
    const auto written = while_gui_runs([&] {
      const auto start = Clock::now();
      for (int i = 0; i < total; ++i) {
        if (i % 10 == 0)
          std::this_thread::sleep_until(start + std::chrono::microseconds(i * 1000000LL / LINES_PER_SECOND));
        char number[8];
        std::snprintf(number, sizeof number, "%07d", i);
        content.replace(4, 7, number);
        vaneproxy::print2(i % 2 ? ">>>" : "<<<", content);
      }
    });
    const long shown_when_written = newest_shown(monitor) + 1;
    const auto drain_start = Clock::now();
    gui_test::pump_until([&] { return newest_shown(monitor) == total - 1; }, 60s);
    const auto drained = Clock::now() - drain_start;
    std::printf(
        "  written in %.2f s; shown by then %ld of %d lines (%.0f lines/s); all shown %.0f ms later\n",
        seconds(written), shown_when_written, total, shown_when_written / seconds(written),
        seconds(drained) * 1000);
    std::printf("  largest gap between two ticks: %.0f ms (period %d ms, %zu ticks)\n",
                seconds(ticks.largest_gap()) * 1000, Monitor::FLUSH_MS, ticks.count());
    print_memory("with the lines shown");
    std::printf("  lines kept in the window: %ld\n", lines_shown(monitor));
    monitor.logger->Clear();
  });
}

// One POP3 session through the proxy: login, RETR, QUIT. Returns how long RETR took and checks
// that the whole message came.
Clock::duration retrieve(int port, const std::string& user, std::size_t expected) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  asio::streambuf in;
  auto exchange = [&](const std::string& command, const std::string& until) {
    if (!command.empty()) asio::write(socket, asio::buffer(command));
    std::size_t n = asio::read_until(socket, in, until);
    in.consume(n);
    return n;
  };
  exchange("", "\r\n");
  exchange("USER " + user + "\r\n", "\r\n");
  exchange("PASS anything\r\n", "\r\n");
  const auto start = Clock::now();
  const std::size_t size = exchange("RETR " + std::to_string(LARGE_MESSAGE) + "\r\n", "\r\n.\r\n");
  const auto took = Clock::now() - start;
  exchange("QUIT\r\n", "\r\n");
  if (size < expected) std::fprintf(stderr, "RETR gave %zu bytes, expected at least %zu\n", size, expected);
  return took;
}

void large_retrieval(Tray& tray, const Peers& peers) {
  const std::string user = peers.info()["mailbox"]["user"];
  const std::string path = peers.info()["mailbox"]["messages"][LARGE_MESSAGE - 1];
  const std::size_t size = std::ifstream(path, std::ios::binary | std::ios::ate).tellg();
  std::printf("RETR of a %.1f MB message through the proxy, best of %d\n", size / 1e6, ROUNDS);

  auto run_proxy = [&](const std::function<void()>& body) {
    tray.choose(wxID_EXECUTE);
    gui_test::pump_until([&] { return tray.serving(); });
    body();
    tray.choose(wxID_STOP);
    gui_test::pump_until([&] { return !tray.menu->proxy_running(); });
  };
  Clock::duration closed = Clock::duration::max(), logged = closed, open = closed, shown = closed;
  Clock::duration open_gap{};
  for (int round = 0; round < ROUNDS; ++round) {
    run_proxy(
        [&] { closed = std::min(closed, while_gui_runs([&] { retrieve(tray.pop_port, user, size); })); });

    // The engine's own cost of the protocol log, written to nowhere.
    vaneproxy::set_output(std::make_shared<const vaneproxy::OutputTarget>([](std::string_view) {}));
    vaneproxy::args.verbose = true;
    run_proxy(
        [&] { logged = std::min(logged, while_gui_runs([&] { retrieve(tray.pop_port, user, size); })); });
    vaneproxy::args.verbose = false;
    vaneproxy::set_output(nullptr);
    // The reference: what the process holds once the message has gone through it without a window.
    if (round == 0) print_memory("with the message, window closed");

    tray.with_monitor([&](Monitor& monitor) {
      TickLog ticks(monitor);
      press(monitor, wxID_EXECUTE);
      gui_test::pump_until([&] { return tray.serving(); });
      const auto start = Clock::now();
      open = std::min(open, while_gui_runs([&] { retrieve(tray.pop_port, user, size); }));
      gui_test::pump_until([&] { return ends_near(monitor, "<<< b'+OK Logging out"); }, 5min);
      shown = std::min(shown, Clock::now() - start);
      open_gap = std::max(open_gap, ticks.largest_gap());
      if (round == ROUNDS - 1) {
        print_memory("with the message through the log");
        std::printf("  lines kept in the window: %ld\n", lines_shown(monitor));
      }
      monitor.logger->Clear();
    });
    gui_test::pump_until([&] { return !tray.menu->proxy_running(); });
  }
  std::printf("  %-40s %7.2f s  %7.1f MB/s  1.00\n", "monitor closed (reference)", seconds(closed),
              size / 1e6 / seconds(closed));
  std::printf("  %-40s %7.2f s  %7.1f MB/s  %.2f\n", "protocol log on, written to nowhere", seconds(logged),
              size / 1e6 / seconds(logged), seconds(logged) / seconds(closed));
  std::printf("  %-40s %7.2f s  %7.1f MB/s  %.2f\n", "monitor open", seconds(open),
              size / 1e6 / seconds(open), seconds(open) / seconds(closed));
  std::printf("  %-40s %7.2f s\n", "monitor open, until the log shows all", seconds(shown));
  std::printf("  largest gap between two ticks with the monitor open: %.0f ms\n", seconds(open_gap) * 1000);
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is known
  if (!gui_test::start_toolkit(argc, argv)) {
    std::fprintf(stderr, "cannot start the toolkit\n");
    return 1;
  }
  {
    Peers peers;
    vaneproxy::args.ca_file = peers.ca_file();
    Tray tray({.client_config = peers.client_config()});
    const std::string user = peers.info()["mailbox"]["user"];
    peers.write_token_file(tray.store.path, user, peers.token(user));

    steady_lines(tray);
    large_retrieval(tray, peers);
  }
  gui_test::stop_toolkit();
}
