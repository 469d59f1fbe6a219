// The tray controller: the icon and its menu, the worker that runs the proxy, and the owner
// object that the engine and every dialog receive.
#pragma once

#include <wx/frame.h>
#include <wx/icon.h>
#include <wx/taskbar.h>
#include <wx/timer.h>
#include <wx/weakref.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sending_dialog.hpp"
#include "settings_store.hpp"
#include "vaneproxy/config/parent.hpp"
#include "vaneproxy/oauth/token_cache.hpp"
#include "worker.hpp"

namespace mailvane::ui {

inline constexpr const char* VERSION = "2.0.0";

// One entry of the tray menu as the flags of the moment make it; wxID_SEPARATOR for a line.
struct MenuEntry {
  int id;
  const char* text;  // untranslated; the catalog key
  wxItemKind kind;
  bool enabled;
  bool checked;
};
// "Sign in again", which the menu has while an account's sign-in has ended.
inline constexpr int ID_SIGN_IN_AGAIN = wxID_HIGHEST + 1;
std::vector<MenuEntry> menu_entries(bool monitor_menu, bool start_check, bool sign_in_needed = false);

// Lets the same error reach the user at most once a minute.
class ErrorThrottle {
 public:
  static constexpr std::chrono::seconds INTERVAL{60};
  bool should_show(const std::string& text, std::chrono::steady_clock::time_point now);

 private:
  std::map<std::string, std::chrono::steady_clock::time_point> last_shown_;
};

class FallbackWindow;

class MainMenu : public wxTaskBarIcon {
 public:
  // Loads the settings record from `store_dir` (throws when the file is bad), shows the icon
  // and starts the worker, which begins a run at once when the record says so.
  MainMenu(wxFrame* frame, const std::filesystem::path& store_dir);
  ~MainMenu() override;

  wxMenu* CreatePopupMenu() override;

  // The start signal and the cancel of the serving task, as the menu and the monitor use them.
  void set_start();
  void task_cancel();
  void set_verbose(bool verbose);
  // Ends open countdowns and the worker, joins it. Called once the main loop has ended.
  void shutdown();

  bool proxy_running() const { return worker_->in_run(); }
  const std::set<SendingDialog*>& open_countdowns() const { return countdowns_; }
  // The window that stands in for the tray icon on a desktop without a tray host, once made.
  const FallbackWindow* fallback_window() const { return fallback_; }

  void on_settings(wxCommandEvent&);
  void on_monitor(wxCommandEvent&);
  void on_start(wxCommandEvent&);
  void on_stop(wxCommandEvent&);
  void on_about(wxCommandEvent&);
  // Signs in again the account whose sign-in ended, as "Auth..." in the settings does.
  void on_sign_in_again(wxCommandEvent&);
  bool sign_in_needed() const { return sign_in_account_.has_value(); }
  // Exit: open windows end as Cancel ends them, then quit().
  void on_exit(wxCommandEvent&);
  // Refuses the messages that wait, stops the proxy and ends the main loop once the run is over;
  // meanwhile the icon stays and says so, and a wait of more than a moment is shown.
  void quit();

  wxFrame* const frame;
  wxIcon icon;
  const bool pf_windows;
  // What the engine reads of this program: the guard's settings, the run slot, the countdown.
  // Before `settings`, which binds the engine to it.
  vaneproxy::ProxyParent engine;
  // The tokens of every account, for the runs and for the sign-ins that the user starts.
  vaneproxy::TokenCache tokens;
  mailvane::SettingsStore settings;  // the record, its file, and its apply to the engine
  bool monitor_menu = true;  // "Settings..." and "Monitor..." may be used
  bool start_check = false;  // the proxy is meant to run
  bool monitor_open = false;

 private:
  void on_left_down(wxTaskBarIconEvent&);
  void on_delay(wxThreadEvent& event);
  void on_run_began(wxThreadEvent&);
  void on_run_ended(wxThreadEvent& event);
  void on_error_line(wxThreadEvent& event);
  void on_sign_in_ended(wxThreadEvent& event);
  void on_tray_check(wxTimerEvent&);
  void on_end_check(wxTimerEvent&) { check_end(); }
  // Ends the main loop once the run is over, else looks again shortly.
  void check_end();
  // Brings the open Settings dialog or Monitor to the front; false when neither is open.
  bool raise_open_window();
  void show_tooltip();
  void refresh_fallback();

  BlockSmtp block_smtp_;
  std::set<SendingDialog*> countdowns_;
  ErrorThrottle error_throttle_;
  wxTimer tray_check_;
  wxDialog* open_window_ = nullptr;  // the Settings dialog or the Monitor, while one is open
  std::optional<std::string> sign_in_account_;  // whose sign-in has ended, for "Sign in again"
  bool ending_ = false;
  std::chrono::steady_clock::time_point ending_since_;
  wxTimer end_check_;
  wxWeakRef<wxWindow> ending_notice_;  // closes by itself after a while
  FallbackWindow* fallback_ = nullptr;
  std::unique_ptr<ProxyWorker> worker_;  // last: the thread starts when everything else is set
};

}  // namespace mailvane::ui
