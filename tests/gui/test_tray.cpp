// The tray application with the real engine on its worker thread: the menu and its flags, start,
// stop and exit, a run that fails, the countdown windows, the catalog and the icon.
#include <gtest/gtest.h>

#include <wx/dialog.h>
#include <wx/frame.h>
#include <wx/gauge.h>
#include <wx/stattext.h>
#include <wx/msgdlg.h>
// After the native one, which it builds on.
#include <wx/generic/msgdlgg.h>
#include <wx/image.h>
#include <wx/menu.h>
#include <wx/mstream.h>
#include <wx/translation.h>
#include <wx/uiaction.h>

#include <asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "about.hpp"
#include "app.hpp"
#include "fallback_window.hpp"
#include "gui_support.hpp"
#include "icon_data.hpp"
#include "line_client.hpp"
#include "main_menu.hpp"
#include "notice_window.hpp"
#include "peers.hpp"
#include "test_ca.hpp"
#include "tray_fixture.hpp"
#include "vaneproxy/config/params.hpp"
#include "vaneproxy/log/output.hpp"
#include "vaneproxy/oauth/browser.hpp"
#include "vaneproxy/proto/base64.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using mailvane::ui::MainMenu;
using mailvane::ui::SendingDialog;
using gui_test::pump_until;

namespace {

// Drives the tray menu object in-process, together with the engine run it starts, and checks both
// the flags the menu shows and what a mail client sees on the local port. Choices go in through
// `choose()`, but the run changes state on another thread, so the tests pump the event loop until
// a condition holds before they look at the result. Process-wide settings are reset before each
// fixture test, which then sets what it needs before it builds its `Tray`. The last tests, on
// catalog, icon, error throttle and version text, call the functions directly and start no engine.
constexpr const char* ALICE = "alice@example.test";

// Equality covers both flags, so one EXPECT_EQ on an item catches a wrong enabled state as well as
// a wrong check mark.
struct ItemState {
  bool enabled;
  bool checked;
  bool operator==(const ItemState&) const = default;
};

// Builds a new popup on each call, so the result reflects the flags at that moment. The popup is
// never shown, hence the `unique_ptr` that frees it. Separators are skipped, and an item that
// cannot be checked counts as unchecked without being asked.
std::map<int, ItemState> menu_state(MainMenu& menu) {
  std::unique_ptr<wxMenu> popup(menu.CreatePopupMenu());
  std::map<int, ItemState> state;
  for (wxMenuItem* item : popup->GetMenuItems())
    if (!item->IsSeparator())
      state[item->GetId()] = {item->IsEnabled(), item->IsCheckable() && item->IsChecked()};
  return state;
}

class TrayTest : public testing::Test {
 protected:
  // `args` and `params` are globals of the whole process. Without the reset, a `ca_file` set by
  // one test would still be in force in the next.
  void SetUp() override {
    vaneproxy::args = vaneproxy::Args{};
    vaneproxy::params = vaneproxy::Params();
  }
};

}  // namespace

TEST_F(TrayTest, MenuFollowsTheFlagsFromStartUpThroughStartAndStop) {
  struct Case {
    const char* name;
    bool start_init;
    std::vector<int> then_choose;
    bool serving;
    ItemState settings, monitor, start, stop;
  };
  // The first value is enabled, the second checked. `off_checked` marks the state the proxy is
  // already in: while it is stopped, Stop is greyed out and ticked, and Start can be chosen.
  const ItemState on{true, false}, off{false, false}, off_checked{false, true};
  const Case cases[] = {
      {"stopped at start-up", false, {}, false, on, on, on, off_checked},
      {"started at start-up", true, {}, true, off, off, off_checked, on},
      {"started from the menu", false, {wxID_EXECUTE}, true, off, off, off_checked, on},
      {"stopped from the menu", true, {wxID_STOP}, false, on, on, on, off_checked},
      {"started again", true, {wxID_STOP, wxID_EXECUTE}, true, off, off, off_checked, on},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tray tray({.start_init = c.start_init});
    for (int id : c.then_choose) {
      tray.choose(id);
      // Each step is taken once the run has reached the state that the step leads to.
      ASSERT_TRUE(pump_until([&] { return tray.serving() == (id == wxID_EXECUTE); }));
    }
    // For the rows that choose nothing, this is the only wait: with `start_init` set, the run
    // comes up by itself and needs time to listen.
    ASSERT_TRUE(pump_until([&] { return tray.serving() == c.serving; }));
    auto state = menu_state(*tray.menu);
    EXPECT_EQ(state[wxID_SETUP], c.settings);
    EXPECT_EQ(state[wxID_INFO], c.monitor);
    EXPECT_EQ(state[wxID_EXECUTE], c.start);
    EXPECT_EQ(state[wxID_STOP], c.stop);
    EXPECT_EQ(state[wxID_ABOUT], on);
    EXPECT_EQ(state[wxID_EXIT], on);
  }
}

TEST_F(TrayTest, StartServesARealLoginAndStopEndsTheRun) {
  Peers peers;
  vaneproxy::args.ca_file = peers.ca_file();
  Tray tray({.client_config = peers.client_config()});
  // The file goes into the tray's own store, so the `Tray` must exist first. It is written before
  // Start so that the login below finds a token and needs no browser.
  peers.write_token_file(tray.store.path, ALICE, peers.token(ALICE));

  tray.choose(wxID_EXECUTE);
  ASSERT_TRUE(pump_until([&] { return tray.serving(); }));
  EXPECT_TRUE(tray.menu->proxy_running());
  {
    // The block ends the client's lifetime before Stop is chosen, so the stop is tried with no
    // client object left.
    LineClient client(tray.pop_port);
    EXPECT_EQ(client.read_line().substr(0, 3), "+OK");
    client.send("USER alice@example.test\r\n");
    EXPECT_EQ(client.read_line().substr(0, 3), "+OK");
    client.send("PASS anything\r\n");
    EXPECT_EQ(client.read_line(), "+OK Logged in.\r\n");
    client.send("STAT\r\n");
    // STAT answers "+OK" followed by numbers, so the space is compared too, while the numbers are
    // left open.
    EXPECT_EQ(client.read_line().substr(0, 4), "+OK ");
    client.send("QUIT\r\n");
    client.read_line();
  }

  tray.choose(wxID_STOP);
  // Waits for the run itself to end, then looks at the port with no further wait: the listener has
  // to be closed by the time `proxy_running()` turns false.
  ASSERT_TRUE(pump_until([&] { return !tray.menu->proxy_running(); }));
  EXPECT_FALSE(Tray::listening(tray.pop_port));
  // The worker waits again: a second start serves once more.
  tray.choose(wxID_EXECUTE);
  EXPECT_TRUE(pump_until([&] { return tray.serving(); }));
}

TEST_F(TrayTest, StopAndExitAreHonouredWhenever) {
  struct Case {
    const char* name;
    std::function<void(Tray&)> act;
  };
  const Case cases[] = {
      {"exit while stopped", [](Tray& t) { t.menu->shutdown(); }},
      {"exit while running",
       [](Tray& t) {
         t.choose(wxID_EXECUTE);
         // A failed ASSERT leaves only this lambda, so the checks after `c.act` still run for the
         // row.
         ASSERT_TRUE(pump_until([&] { return t.serving(); }));
         t.menu->shutdown();
       }},
      {"stop before the run has published",
       [](Tray& t) {
         // Nothing waits between the two choices, so Stop may arrive while the run is still
         // starting. It must not be lost.
         t.choose(wxID_EXECUTE);
         t.choose(wxID_STOP);
       }},
      {"exit before the run has published",
       [](Tray& t) {
         t.choose(wxID_EXECUTE);
         t.menu->shutdown();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tray tray;
    // Taken before the action, so the five seconds at the end cover the action, the wait and the
    // 300 ms pause together. A stop that needs 4.8 s passes the wait but fails the final check at
    // 5.1 s.
    const auto began = std::chrono::steady_clock::now();
    c.act(tray);
    ASSERT_TRUE(pump_until([&] { return !tray.menu->proxy_running(); }, 5s));
    // Nothing may go on serving behind the user's back.
    gui_test::pump_for(300ms);
    // Asked a second time after the pause, to catch a start that completes late and overtakes the
    // stop or exit.
    EXPECT_FALSE(tray.menu->proxy_running());
    EXPECT_FALSE(Tray::listening(tray.pop_port));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  }
}

TEST_F(TrayTest, RunThatCannotBindReturnsToStoppedAndTellsWhy) {
  asio::io_context io;
  // Port 0 lets the system pick a free port, and the acceptor keeps listening on it. The tray is
  // given the same number, so its own bind must fail.
  asio::ip::tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), 0});
  Tray tray({.pop_port = taken.local_endpoint().port()});

  wxString shown;
  wxTimer watcher;
  // The error box is modal and runs its own event loop, so the test body cannot go on until it
  // closes. The timer still fires inside that loop, which lets it read the text and then end the
  // box.
  watcher.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    // `IsModal()` keeps `EndModal()` away from a box whose modal loop is not running, for example
    // one that an earlier tick has already ended.
    for (wxWindow* window : wxTopLevelWindows)
      if (auto* box = dynamic_cast<wxGenericMessageDialog*>(window); box && box->IsModal()) {
        shown = box->GetMessage();
        box->EndModal(wxID_OK);
      }
  });
  watcher.Start(50);
  tray.choose(wxID_EXECUTE);
  ASSERT_TRUE(pump_until([&] { return !shown.empty(); }));
  EXPECT_NE(shown.Find("in use"), wxNOT_FOUND) << shown;
  EXPECT_FALSE(tray.menu->start_check);
  EXPECT_TRUE(tray.menu->monitor_menu);
  EXPECT_FALSE(tray.menu->proxy_running());
  // Once the port is free, Start works.
  taken.close();
  tray.choose(wxID_EXECUTE);
  EXPECT_TRUE(pump_until([&] { return tray.serving(); }));
}

namespace {

// `delay` is in seconds. Ownership is shared so that a test can still read the deadline or the
// cancelled state when the window has finished with the message.
std::shared_ptr<vaneproxy::Confirmation> waiting_message(int delay) {
  return std::make_shared<vaneproxy::Confirmation>(3, "alice@example.test", delay, nullptr,
                                                   nullptr);
}

}  // namespace

TEST_F(TrayTest, CountdownEndsByTimeCancelEscapeCloseOrTheEngine) {
  struct Case {
    const char* name;
    int delay;
    std::function<void(SendingDialog&, vaneproxy::Confirmation&)> act;  // what happens, if anything
    int result;
  };
  // The simulator acts on the real pointer and keyboard, not on a given window. The pointer is
  // therefore put inside the dialog first, and the 150 ms of pumping lets that movement be handled
  // before the input follows.
  auto press = [](SendingDialog& d, std::function<void(wxUIActionSimulator&)> keys) {
    wxUIActionSimulator user;
    user.MouseMove(d.GetScreenRect().GetPosition() + wxPoint(20, 20));
    gui_test::pump_for(150ms);
    keys(user);
  };
  const Case cases[] = {
      // Ends at the deadline that the engine's wait has too, not a tick later.
      {"time runs out", 1, nullptr, wxID_CLOSE},
      {"Cancel clicked", 30,
       [&](SendingDialog& d, vaneproxy::Confirmation&) {
         press(d, [&](wxUIActionSimulator& user) {
           // Aims 5 pixels inside the button's top left corner, in screen coordinates as the
           // simulator expects.
           user.MouseMove(d.FindWindow(wxID_CANCEL)->GetScreenRect().GetPosition() + wxPoint(5, 5));
           gui_test::pump_for(150ms);
           user.MouseClick();
         });
       },
       wxID_CANCEL},
      {"Escape", 30,
       [&](SendingDialog& d, vaneproxy::Confirmation&) { press(d, [](wxUIActionSimulator& u) { u.Char(WXK_ESCAPE); }); },
       wxID_CANCEL},
      {"close request", 30, [](SendingDialog& d, vaneproxy::Confirmation&) { d.Close(); }, wxID_CLOSE},
      // The proxy stopped: the engine has refused the message, and the window has nothing left
      // to decide.
      {"the engine's wait is over", 30,
       [](SendingDialog&, vaneproxy::Confirmation& m) { std::thread([&m] { m.end_wait(); }).join(); }, wxID_CLOSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto message = waiting_message(c.delay);
    auto* dialog = new SendingDialog(wxIcon(), message, "Delay Sending", wxDEFAULT_DIALOG_STYLE | wxSTAY_ON_TOP);
    std::optional<int> result;
    std::chrono::steady_clock::time_point ended;
    // The dialog is shown without a modal loop, so there is no return value to read. This callback
    // is how the test learns the result and the moment it came.
    dialog->on_end = [&](int r) {
      result = r;
      ended = std::chrono::steady_clock::now();
    };
    dialog->Show();
    ASSERT_TRUE(pump_until([&] { return dialog->IsShownOnScreen(); }));
    // Read as soon as the window is visible, while the full delay still stands, such as "30 s".
    EXPECT_EQ(dialog->seconds_left->GetLabel(), wxString::Format("%d s", c.delay));
    const auto acted = std::chrono::steady_clock::now();
    // The last row calls `end_wait()` on a helper thread and joins it here, on the GUI thread.
    // `end_wait()` must therefore return without needing the event loop.
    if (c.act) c.act(*dialog, *message);
    // The limit grows with the row: 6 s for the one-second delay, 35 s for the others.
    ASSERT_TRUE(pump_until([&] { return result.has_value(); }, std::chrono::seconds(c.delay + 5)));
    EXPECT_EQ(*result, c.result);
    if (!c.act) {
      EXPECT_GE(ended, message->deadline);
      // The window must not close before the engine's deadline, nor stay open half a second beyond
      // it.
      EXPECT_LT(ended - message->deadline, 500ms);
    } else {
      // `acted` is taken before the action, so the two 150 ms pauses of the Cancel row count too
      // and leave about 700 ms for the dialog to end.
      EXPECT_LT(ended - acted, 1s);
    }
  }
}

TEST_F(TrayTest, EachWaitingMessageHasItsOwnCountdown) {
  Tray tray;
  auto first = waiting_message(30), second = waiting_message(1);
  mailvane::ui::BlockSmtp hand_over(*tray.menu);
  // The engine's thread hands the messages over.
  std::thread([&] {
    // The thread is joined before any events are pumped, so `run()` has to hand the message over
    // and return without waiting for its window.
    hand_over.run(first);
    hand_over.run(second);
  }).join();
  ASSERT_TRUE(pump_until([&] { return tray.menu->open_countdowns().size() == 2; }));

  SendingDialog* first_dialog = nullptr;
  // The windows are told apart by their delay, 30 against 1, so the test does not depend on the
  // order of the list.
  for (SendingDialog* d : tray.menu->open_countdowns())
    if (d->delay == 30) first_dialog = d;
  ASSERT_NE(first_dialog, nullptr);
  EXPECT_TRUE(first_dialog->HasFlag(wxSTAY_ON_TOP));
  // The button event is handed straight to the dialog, so no pointer or focus is involved.
  wxCommandEvent cancel(wxEVT_BUTTON, wxID_CANCEL);
  first_dialog->ProcessWindowEvent(cancel);

  // The other countdown goes on and ends by itself, letting its message go.
  ASSERT_TRUE(pump_until([&] { return tray.menu->open_countdowns().empty(); }, 5s));
  // The list emptied within 5 s, far short of this message's 30, so Cancel ended it and not the
  // clock.
  EXPECT_TRUE(first->cancelled());
  EXPECT_FALSE(second->cancelled());
}

// A sign-in that the provider ended (its refresh token taken back) puts "Sign in again" at the
// top of the menu; choosing it runs the browser sign-in, after which the item is gone and the
// mail client's login goes through again.
TEST_F(TrayTest, SignInAgainAppearsWhenTheSignInEndedAndSignsIn) {
  Peers peers;
  vaneproxy::args.ca_file = peers.ca_file();
  Tray tray({.client_config = peers.client_config()});
  const Peers::Grant grant = peers.grant(ALICE);
  peers.write_token_file(tray.store.path, ALICE, grant.access_token, grant.refresh_token);
  // Taken back at the provider only: the store still holds the token, so the failure shows up when
  // a client logs in.
  peers.revoke(grant.refresh_token);
  std::vector<std::thread> browsers;
  // Stands in for opening a real browser. It returns at once, while a thread of its own plays the
  // user who signs in.
  vaneproxy::oauth::set_browser_opener([&](const std::string& url, std::stop_token) {
    // `url` is copied into the thread because the reference is only good during the call.
    browsers.emplace_back([&peers, url] { EXPECT_EQ(peers.authorize(url, {"--user", ALICE}), 0); });
    return true;
  });
  // Opens a new connection for each attempt and returns only the answer to PASS, which tells
  // whether the login went through.
  auto pop_login = [&] {
    LineClient client(tray.pop_port);
    client.read_line();
    client.send(std::string("USER ") + ALICE + "\r\n");
    client.read_line();
    client.send("PASS anything\r\n");
    return client.read_line();
  };
  auto offered = [&] { return menu_state(*tray.menu).contains(mailvane::ui::ID_SIGN_IN_AGAIN); };

  EXPECT_FALSE(offered());
  tray.choose(wxID_EXECUTE);
  ASSERT_TRUE(pump_until([&] { return tray.serving(); }));
  EXPECT_EQ(pop_login(), "-ERR Bad login\r\n");
  ASSERT_TRUE(pump_until(offered));
  tray.choose(mailvane::ui::ID_SIGN_IN_AGAIN);
  // No wait stands before this check: the item has to be gone once the choice has been handled,
  // not only when the sign-in is complete.
  EXPECT_FALSE(offered());
  EXPECT_EQ(pop_login(), "+OK Logged in.\r\n");
  // A thread that is still joinable when destroyed ends the whole program, so each is joined
  // before the vector goes.
  for (auto& browser : browsers) browser.join();
  // The opener is global and refers to this test's `browsers` and `peers`, so it must be cleared
  // before they go out of scope.
  vaneproxy::oauth::set_browser_opener({});
}

TEST_F(TrayTest, WithoutATrayHostItsOwnWindowOffersTheMenu) {
  Tray tray;
  // The window may not exist yet, so the pointer is tested before it is used.
  ASSERT_TRUE(pump_until([&] {
    auto* window = tray.menu->fallback_window();
    return window && window->IsShown();
  }));
  // The buttons are the menu's items with the menu's states.
  EXPECT_FALSE(tray.menu->fallback_window()->FindWindow(wxID_STOP)->IsEnabled());
  tray.choose(wxID_EXECUTE);
  // Checked directly after the choice, without waiting for `serving()`: the buttons follow the
  // flags, not the listening port.
  EXPECT_TRUE(tray.menu->fallback_window()->FindWindow(wxID_STOP)->IsEnabled());
  EXPECT_FALSE(tray.menu->fallback_window()->FindWindow(wxID_SETUP)->IsEnabled());

  gui_test::start_tray_host();
  // Once a tray host appears, the window is hidden but still exists, since the pointer is used
  // again here.
  EXPECT_TRUE(pump_until([&] { return !tray.menu->fallback_window()->IsShown(); }));
}

TEST_F(TrayTest, ConnectionErrorsReachTheUserOnceWithoutBlocking) {
  Tray tray;
  // Counts only notices that are on screen. The final total of 2 therefore needs the first notice
  // to be still showing when the second appears.
  auto notices = [] {
    int n = 0;
    for (wxWindow* window : wxTopLevelWindows)
      if (dynamic_cast<mailvane::ui::NoticeWindow*>(window) && window->IsShown()) ++n;
    return n;
  };
  // Written by the engine's thread, as a failing connection does; this desktop has no
  // notification service, so the program's own window shows it.
  auto engine_writes = [](const char* line) {
    std::thread([line] { vaneproxy::print_error_line(line); }).join();
  };
  engine_writes("RuntimeError: No OAuth client ID");
  ASSERT_TRUE(pump_until([&] { return notices() == 1; }));
  engine_writes("RuntimeError: No OAuth client ID");
  // An absence cannot be waited for, so the loop runs for 300 ms to give an unwanted second notice
  // time to appear.
  gui_test::pump_for(300ms);
  EXPECT_EQ(notices(), 1);
  // While the monitor shows the log, nothing more pops up.
  tray.menu->monitor_open = true;
  engine_writes("system_error: Connection refused");
  gui_test::pump_for(300ms);
  EXPECT_EQ(notices(), 1);
  tray.menu->monitor_open = false;
  // The same line as the one held back while the monitor was open. It must show now, so a line the
  // monitor kept quiet does not count as already shown.
  engine_writes("system_error: Connection refused");
  EXPECT_TRUE(pump_until([&] { return notices() == 2; }));
}

TEST(TrayCatalog, GermanCatalogTranslatesTheMenuAndAMissingFolderLeavesEnglish) {
  struct Case {
    const char* catalog_dir;
    const char* settings;
    const char* exit;
  };
  const Case cases[] = {
      {MAILVANE_LOCALE_DIR, "Einstellungen...", "Beenden"},
      {"/nonexistent/locale", "Settings...", "Exit"},
  };
  // Set before the translations are loaded, and the same for both rows, so the catalog folder is
  // the only difference between them.
  setenv("LANGUAGE", "de", 1);
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.catalog_dir);
    // The German row runs first, so English in the second row also shows that a new call drops the
    // catalog loaded before.
    mailvane::ui::setup_translations(c.catalog_dir);
    TempDir store;
    // The menu texts as the user sees them.
    std::vector<wxString> texts;
    for (const auto& entry : mailvane::ui::menu_entries(true, false))
      if (entry.kind != wxITEM_SEPARATOR) texts.push_back(wxGetTranslation(entry.text));
    // Settings has to be the first entry and Exit the last. Separators were left out above, so
    // they cannot take either place.
    EXPECT_EQ(texts.front(), wxString::FromUTF8(c.settings));
    EXPECT_EQ(texts.back(), wxString::FromUTF8(c.exit));
  }
}

TEST(TrayIcon, EmbeddedIconIs48By48WithAlpha) {
  const std::string png = vaneproxy::base64_decode(mailvane::ui::ICON_DATA);
  // The stream reads from the string's memory without copying it, so `png` has to outlive it.
  wxMemoryInputStream stream(png.data(), png.size());
  wxImage image(stream, wxBITMAP_TYPE_PNG);
  ASSERT_TRUE(image.IsOk());
  EXPECT_EQ(image.GetWidth(), 48);
  EXPECT_EQ(image.GetHeight(), 48);
  EXPECT_TRUE(image.HasAlpha());
  // Transparent around the drawing, opaque inside it.
  EXPECT_EQ(image.GetAlpha(0, 47), 0);
  // Alpha runs from 0, transparent, to 255, opaque. Rows count from the top, so (0, 47) is the
  // bottom left corner and (24, 40) lies in the lower middle.
  EXPECT_EQ(image.GetAlpha(24, 40), 255);
}

TEST(TrayErrors, SameErrorReachesTheUserAtMostOnceAMinute) {
  using Clock = std::chrono::steady_clock;
  mailvane::ui::ErrorThrottle throttle;
  // The times are passed in, so a minute needs no real waiting. The first step falls on the
  // clock's zero point and must still be shown.
  const Clock::time_point t0{};
  struct Step {
    const char* text;
    Clock::duration at;
    bool shown;
  };
  // Each text has its own minute, counted from when it was last shown. The repeat at 30 s is held
  // back and does not extend the wait, so 61 s shows again. That restarts the minute, and 90 s,
  // only 29 s later, is held back.
  const Step steps[] = {
      {"RuntimeError: no client ID", 0s, true},
      {"RuntimeError: no client ID", 30s, false},
      {"ConnectError: refused", 31s, true},
      {"RuntimeError: no client ID", 61s, true},
      {"RuntimeError: no client ID", 90s, false},
  };
  for (const Step& s : steps)
    EXPECT_EQ(throttle.should_show(s.text, t0 + s.at), s.shown) << s.text << " at " << s.at.count();
}

TEST(TrayAbout, VersionTextLosesItsBuildPart) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // The round brackets go together with the space before them, so no double or trailing space is
  // left, while square brackets stay.
  const Case cases[] = {
      {"12.2.0", "12.2.0"},
      {"3.11.2 (main, Mar 13 2023, 12:18:29) [GCC 12.2.0]", "3.11.2 [GCC 12.2.0]"},
      {"14.0.6 (https://example.org/llvm 1234)", "14.0.6"},
  };
  for (const Case& c : cases) EXPECT_EQ(mailvane::ui::without_build_part(c.text), c.expected);
  const wxString description = mailvane::ui::about_description("Includes:");
  EXPECT_TRUE(description.StartsWith("Includes:\n"));
  // Only the leading part of each version is fixed, so a minor update passes but a move to another
  // major version of OpenSSL needs a change here.
  EXPECT_NE(description.Find("OpenSSL 3"), wxNOT_FOUND);
  EXPECT_NE(description.Find("wxWidgets 3.2"), wxNOT_FOUND);
  EXPECT_NE(description.Find("libcurl "), wxNOT_FOUND);
}
