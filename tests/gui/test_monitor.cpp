// The monitor window with the real engine behind the tray: the sink's flush into the log
// control and its bound, Clear, Start, Stop and Close with their effects on the run, the
// verbosity and the process's output, and a real POP3 session through the proxy as the window
// shows it.
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/frame.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine_run.hpp"
#include "gui_support.hpp"
#include "line_client.hpp"
#include "monitor.hpp"
#include "peers.hpp"
#include "tray_fixture.hpp"
#include "vaneproxy/config/options.hpp"
#include "vaneproxy/config/params.hpp"
#include "vaneproxy/log/output.hpp"

using namespace std::chrono_literals;
using gui_test::pump_until;
using mailvane::ui::HIGHLIGHT_COLOUR;
using mailvane::ui::LogBound;
using mailvane::ui::Monitor;
using mailvane::ui::MONITOR_LINE_LIMIT;
using mailvane::ui::WriteText;

namespace {

constexpr const char* ALICE = "alice@example.test";

// What a stretch of the control shows: its text and whether it is in the highlight colour.
struct Shown {
  std::string text;
  bool lit;
};

// The control's text cut where its colour changes.
std::vector<Shown> shown_runs(wxTextCtrl& logger) {
  const wxColour plain = logger.GetForegroundColour();
  std::vector<Shown> runs;
  const wxString value = logger.GetValue();
  for (long pos = 0; pos < logger.GetLastPosition(); ++pos) {
    wxTextAttr style;
    EXPECT_TRUE(logger.GetStyle(pos, style));
    const wxColour colour = style.GetTextColour();
    EXPECT_TRUE(colour == plain || colour == HIGHLIGHT_COLOUR) << colour.GetAsString().utf8_string();
    const bool lit = colour == HIGHLIGHT_COLOUR;
    if (runs.empty() || runs.back().lit != lit) runs.push_back({"", lit});
    runs.back().text += wxString(value[pos]).utf8_string();
  }
  return runs;
}

bool operator==(const Shown& a, const Shown& b) {
  return a.text == b.text && a.lit == b.lit;
}

void PrintTo(const Shown& s, std::ostream* os) {
  *os << (s.lit ? "lit " : "plain ") << testing::PrintToString(s.text);
}

// Stretches joined where the colour does not change, as shown_runs cuts them.
std::vector<Shown> merged(const std::vector<std::vector<Shown>>& parts) {
  std::vector<Shown> runs;
  for (const auto& part : parts)
    for (const Shown& s : part)
      if (!runs.empty() && runs.back().lit == s.lit)
        runs.back().text += s.text;
      else
        runs.push_back(s);
  return runs;
}

// Protocol line `n`, padded with dots to `width` characters: the odd ones come from the
// provider and go to the mail client, so the colours alternate line by line.
std::string line(int n, std::size_t width = 0) {
  std::string text = (n % 2 ? "<<< " : ">>> ") + std::to_string(n);
  if (text.size() < width) text.append(width - text.size(), '.');
  return text;
}

// Lines `first` to `last` as the engine writes them: each line, then its line end.
std::vector<std::string> written(int first, int last, std::size_t width = 0) {
  std::vector<std::string> pieces;
  for (int n = first; n <= last; ++n) {
    pieces.push_back(line(n, width));
    pieces.push_back("\n");
  }
  return pieces;
}

// Lines `first` to `last` as the control shows them.
std::vector<Shown> shown_lines(int first, int last, std::size_t width = 0) {
  std::vector<Shown> runs;
  for (int n = first; n <= last; ++n) runs.push_back({line(n, width) + "\n", n % 2 == 1});
  return runs;
}

std::string skipped_note(int lines) {
  return "(" + std::to_string(lines) +
         " lines skipped: the log came faster than this window could show it)\n";
}

// Opens the monitor from the tray menu and runs `script` inside its modal loop; the menu's
// flags say that the window is open while it runs and closed afterwards.
void with_monitor(Tray& tray, const std::function<void(Monitor&)>& script) {
  EXPECT_TRUE(tray.with_monitor([&](Monitor& monitor) {
    EXPECT_FALSE(tray.menu->monitor_menu);
    EXPECT_TRUE(tray.menu->monitor_open);
    script(monitor);
  })) << "the menu opened no monitor";
  EXPECT_TRUE(tray.menu->monitor_menu);
  EXPECT_FALSE(tray.menu->monitor_open);
}

std::string log_of(Monitor& monitor) {
  return monitor.logger->GetValue().utf8_string();
}

// The first of `parts` that is missing from `log` after the previous part; empty when all are
// there in this order.
std::string missing_in_order(const std::string& log, const std::vector<std::string>& parts) {
  std::size_t at = 0;
  for (const std::string& part : parts) {
    at = log.find(part, at);
    if (at == std::string::npos) return part;
    at += part.size();
  }
  return {};
}

class MonitorTest : public testing::Test {
 protected:
  void SetUp() override {
    vaneproxy::args = vaneproxy::Args{};
    vaneproxy::params = vaneproxy::Params();
  }
};

}  // namespace

// The lines to the client stay readable on a dark theme as on a light one.
TEST(MonitorSink, HighlightColourFollowsTheBackground) {
  const std::pair<wxColour, wxColour> cases[] = {{*wxWHITE, HIGHLIGHT_COLOUR},
                                                 {wxColour(246, 245, 244), HIGHLIGHT_COLOUR},
                                                 {*wxBLACK, mailvane::ui::HIGHLIGHT_COLOUR_ON_DARK},
                                                 {wxColour(45, 45, 45), mailvane::ui::HIGHLIGHT_COLOUR_ON_DARK}};
  for (const auto& [background, expected] : cases) {
    SCOPED_TRACE(background.GetAsString().utf8_string());
    EXPECT_EQ(mailvane::ui::highlight_colour(background), expected);
  }
}

TEST(MonitorSink, FlushShowsEachColourRunInItsColourWithOneAppendPerTick) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<Shown> shown;
  };
  const Case cases[] = {
      {"empty tick", {}, {}},
      {"one piece", {">>> b'STAT\\r\\n'"}, {{">>> b'STAT\\r\\n'", false}}},
      {"exactly <<", {"<<"}, {{"<<", true}}},
      {"one character", {"<"}, {{"<", false}}},
      {"blank before the label", {" <<< b'+OK'"}, {{" <<< b'+OK'", false}}},
      {"provider line, client line, proxy reply, each with its line end",
       {"<<< b'+OK'", "\n", ">>> b'STAT'", "\n", "<<! b'+OK send PASS'", "\n"},
       {{"<<< b'+OK'\n", true}, {">>> b'STAT'\n", false}, {"<<! b'+OK send PASS'\n", true}}},
      {"alternating kinds",
       {"<<a", "b", "<<c", "d"},
       {{"<<a", true}, {"b", false}, {"<<c", true}, {"d", false}}},
      {"plain only",
       {"=== Start ===", "\n", "Serving on ('127.0.0.1', 8110): pop", "\n"},
       {{"=== Start ===\nServing on ('127.0.0.1', 8110): pop\n", false}}},
      {"bytes that are not UTF-8", {"Error: \xff", "\n"}, {{"Error: \u00ff\n", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto* frame = new wxFrame(nullptr, wxID_ANY, "sink");
    auto* logger = new wxTextCtrl(frame, wxID_ANY, "", wxDefaultPosition, wxDefaultSize,
                                  wxTE_MULTILINE | wxTE_READONLY | wxTE_RICH2);
    int appends = 0;
    logger->Bind(wxEVT_TEXT, [&](wxCommandEvent&) { ++appends; });
    WriteText sink(*logger);
    for (const std::string& piece : c.pieces) sink.write(piece);
    sink.flush();
    // A tick with nothing waiting leaves the control alone.
    const int expected_appends = c.pieces.empty() ? 0 : 1;
    EXPECT_EQ(appends, expected_appends);
    // The buffer is empty now: the next tick adds nothing.
    sink.flush();
    EXPECT_EQ(appends, expected_appends);
    EXPECT_EQ(shown_runs(*logger), c.shown);
    frame->Destroy();
  }
}

TEST(MonitorSink, KeepsTheNewestLinesInTheirColoursWithinTheBound) {
  // Trimmed once a tenth more has come: past 22 lines or 440 characters.
  constexpr LogBound BOUND{.lines = 20, .chars = 400};
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> ticks;  // the pieces written before each flush
    std::vector<Shown> shown;
    int last_tick_changes;  // the append, and one removal if the flush trims
  };
  std::vector<std::string> after_open_line = written(1, 22);
  after_open_line.insert(after_open_line.begin(), "\n");
  const Case cases[] = {
      {"up to the bound and a tenth more nothing goes", {written(1, 22)}, shown_lines(1, 22), 1},
      {"past that the oldest go, back to the bound",
       {written(1, 12), written(13, 23)},
       shown_lines(4, 23),
       2},
      {"over several ticks", {written(1, 15), written(16, 22), written(23, 25)}, shown_lines(6, 25), 2},
      {"long lines go by the character bound",
       {written(1, 5, 49), written(6, 9, 49)},
       shown_lines(2, 9, 49),
       2},
      {"a writer faster than the window: the oldest waiting lines are skipped and the log says so",
       {written(1, 50)},
       merged({{{skipped_note(30), false}}, shown_lines(31, 50)}),
       1},
      {"the note starts a line of its own when the skipped lines took a line end with them",
       {{line(0)}, after_open_line},
       merged({{{line(0) + "\n" + skipped_note(3), false}}, shown_lines(3, 22)}),
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto* frame = new wxFrame(nullptr, wxID_ANY, "sink");
    auto* logger = new wxTextCtrl(frame, wxID_ANY, "", wxDefaultPosition, wxDefaultSize,
                                  wxTE_MULTILINE | wxTE_READONLY | wxTE_RICH2);
    int changes = 0;
    logger->Bind(wxEVT_TEXT, [&](wxCommandEvent&) { ++changes; });
    WriteText sink(*logger, BOUND);
    for (const auto& tick : c.ticks) {
      changes = 0;
      for (const std::string& piece : tick) sink.write(piece);
      sink.flush();
    }
    EXPECT_EQ(changes, c.last_tick_changes);
    EXPECT_EQ(shown_runs(*logger), c.shown);
    frame->Destroy();
  }
}

TEST_F(MonitorTest, ClearEmptiesTheLogAndWaitingPiecesShowAtTheNextTick) {
  Tray tray;
  with_monitor(tray, [&](Monitor& monitor) {
    // Whatever the process writes now reaches the window.
    vaneproxy::print_line("before Clear");
    ASSERT_TRUE(pump_until([&] { return log_of(monitor) == "before Clear\n"; }));
    vaneproxy::print_line("<<< waiting");
    ASSERT_TRUE(press(monitor, wxID_CLEAR));
    EXPECT_EQ(log_of(monitor), "");
    ASSERT_TRUE(pump_until([&] { return !log_of(monitor).empty(); }));
    EXPECT_EQ(shown_runs(*monitor.logger), (std::vector<Shown>{{"<<< waiting\n", true}}));
  });
}

TEST_F(MonitorTest, KeepsTheNewestLinesUpToItsBoundAndClearsAfterATrim) {
  Tray tray;
  with_monitor(tray, [&](Monitor& monitor) {
    wxTextCtrl& logger = *monitor.logger;
    auto last_line = [&] { return logger.GetLineText(logger.GetNumberOfLines() - 2).utf8_string(); };
    auto lit_at_line = [&](long number) {
      wxTextAttr style;
      EXPECT_TRUE(logger.GetStyle(logger.XYToPosition(0, number), style));
      return style.GetTextColour() == HIGHLIGHT_COLOUR;
    };
    // Two ticks of six tenths of the bound each: the second passes the bound and its tenth.
    const int batch = MONITOR_LINE_LIMIT * 6 / 10;
    int count = 0;
    for (int tick = 0; tick < 2; ++tick) {
      for (int n = 0; n < batch; ++n) vaneproxy::print_line(line(++count));
      ASSERT_TRUE(pump_until([&] { return last_line() == line(count); }));
    }
    EXPECT_EQ(logger.GetNumberOfLines() - 1, static_cast<int>(MONITOR_LINE_LIMIT));
    const int first = count - static_cast<int>(MONITOR_LINE_LIMIT) + 1;
    for (long number : {0, 1}) {
      SCOPED_TRACE(number);
      EXPECT_EQ(logger.GetLineText(number).utf8_string(), line(first + number));
      EXPECT_EQ(lit_at_line(number), (first + number) % 2 == 1);
    }

    ASSERT_TRUE(press(monitor, wxID_CLEAR));
    EXPECT_EQ(log_of(monitor), "");
    vaneproxy::print_line(line(1));
    ASSERT_TRUE(pump_until([&] { return !log_of(monitor).empty(); }));
    EXPECT_EQ(shown_runs(logger), shown_lines(1, 1));
  });
}

TEST_F(MonitorTest, StartThenStopShowTheRunLines) {
  Tray tray;
  with_monitor(tray, [&](Monitor& monitor) {
    EXPECT_TRUE(monitor.button_start->IsEnabled());
    EXPECT_FALSE(monitor.button_stop->IsEnabled());

    ASSERT_TRUE(press(monitor, wxID_EXECUTE));
    EXPECT_FALSE(monitor.button_start->IsEnabled());
    EXPECT_TRUE(monitor.button_stop->IsEnabled());
    EXPECT_TRUE(tray.menu->start_check);
    const std::string pop = "Serving on ('127.0.0.1', " + std::to_string(tray.pop_port) + "): pop\n";
    const std::string smtp = "Serving on ('127.0.0.1', " + std::to_string(tray.smtp_port) + "): smtp\n";
    ASSERT_TRUE(pump_until([&] {
      const std::string log = log_of(monitor);
      return log.find(pop) != std::string::npos && log.find(smtp) != std::string::npos;
    }));
    EXPECT_TRUE(tray.serving());

    ASSERT_TRUE(press(monitor, wxID_STOP));
    EXPECT_TRUE(monitor.button_start->IsEnabled());
    EXPECT_FALSE(monitor.button_stop->IsEnabled());
    EXPECT_FALSE(tray.menu->start_check);
    ASSERT_TRUE(pump_until([&] { return log_of(monitor).ends_with("=== Stop ===\n"); }));
    EXPECT_FALSE(Tray::listening(tray.pop_port));
    const std::string log = log_of(monitor);
    EXPECT_TRUE(log.starts_with("=== Start ===\n")) << log;
    EXPECT_EQ(missing_in_order(log, {"=== Start ===\n", pop, "=== Stop ===\n"}), "") << log;
  });
}

TEST_F(MonitorTest, CloseWhileRunningStopsQuietlyAndGivesTheOutputBack) {
  Tray tray;
  CapturedOutput earlier;          // the output target in force before the window opens
  vaneproxy::args.verbose = true;  // as the command line's verbose option leaves it
  with_monitor(tray, [&](Monitor& monitor) {
    ASSERT_TRUE(press(monitor, wxID_EXECUTE));
    // Both listeners serve once both have said so; no probe connection, whose failing relay to
    // the unreachable provider would write an error line whatever the verbosity.
    ASSERT_TRUE(pump_until([&] {
      const std::string log = log_of(monitor);
      return log.find("): pop\n") != std::string::npos && log.find("): smtp\n") != std::string::npos;
    }));
    ASSERT_TRUE(press(monitor, wxID_CLOSE));
  });
  EXPECT_FALSE(tray.menu->start_check);
  ASSERT_TRUE(pump_until([&] { return !tray.menu->proxy_running(); }, 5s));
  EXPECT_FALSE(Tray::listening(tray.pop_port));
  EXPECT_FALSE(vaneproxy::args.verbose);
  // Nothing of the run reached the earlier target, "=== Stop ===" included, and it is the
  // target again.
  vaneproxy::print_line("after the monitor");
  EXPECT_EQ(earlier.text(), "after the monitor\n");
}

TEST_F(MonitorTest, RealPopSessionShowsInOrderInTwoColoursWithoutSecrets) {
  Peers peers;
  vaneproxy::args.ca_file = peers.ca_file();
  Tray tray({.client_config = peers.client_config()});
  const std::string token = peers.token(ALICE);
  peers.write_token_file(tray.store.path, ALICE, token);
  const std::string password = "not-used-s3cret";

  with_monitor(tray, [&](Monitor& monitor) {
    ASSERT_TRUE(press(monitor, wxID_EXECUTE));
    ASSERT_TRUE(pump_until([&] { return tray.serving(); }));
    // A mail client on a thread of its own, while the window goes on showing the log.
    std::atomic<bool> done = false;
    std::exception_ptr failure;
    std::thread client([&] {
      try {
        LineClient pop(tray.pop_port);
        pop.read_line();
        pop.send("USER " + std::string(ALICE) + "\r\n");
        pop.read_line();
        pop.send("PASS " + password + "\r\n");
        pop.read_line();
        pop.send("STAT\r\n");
        pop.read_line();
        pop.send("QUIT\r\n");
        pop.read_line();
      } catch (...) {
        failure = std::current_exception();
      }
      done = true;
    });
    const bool finished = pump_until([&] { return done.load(); }, 30s);
    client.join();
    ASSERT_TRUE(finished);
    ASSERT_FALSE(failure);
    ASSERT_TRUE(
        pump_until([&] { return log_of(monitor).find("<<< b'+OK Logging out") != std::string::npos; }));

    const std::string log = log_of(monitor);
    EXPECT_EQ(
        missing_in_order(
            log, {"Connect to ", "<<< b'+OK Dovecot", ">>> b'USER alice@example.test\\r\\n'\n",
                  "User: b'alice@example.test'\n", "<<! b'+OK send PASS\\r\\n'\n", ">>> b'PASS ***\\r\\n'\n",
                  "!>> b'AUTH XOAUTH2 ***\\r\\n'\n", "<<< b'+OK Logged in.\\r\\n'\n", ">>> b'STAT\\r\\n'\n",
                  "<<< b'+OK ", ">>> b'QUIT\\r\\n'\n", "<<< b'+OK Logging out"}),
        "")
        << log;
    EXPECT_EQ(log.find(token), std::string::npos);
    EXPECT_EQ(log.find(password), std::string::npos);
    // The lines towards the mail client in the highlight colour, the others plain.
    for (const Shown& run : shown_runs(*monitor.logger))
      for (std::size_t line = 0; line < run.text.size();) {
        std::size_t end = run.text.find('\n', line);
        if (end == std::string::npos) end = run.text.size();
        const std::string text = run.text.substr(line, end - line);
        if (!text.empty()) {
          EXPECT_EQ(run.lit, text.starts_with("<<")) << text;
        }
        line = end + 1;
      }
  });
}
