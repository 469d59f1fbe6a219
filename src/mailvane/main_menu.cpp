#include "main_menu.hpp"

#include <wx/aboutdlg.h>
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/intl.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/mstream.h>
#include <wx/notifmsg.h>

#include "about.hpp"
#include "app.hpp"
#include "fallback_window.hpp"
#include "icon_data.hpp"
#include "monitor.hpp"
#include "notice_window.hpp"
#include "settings_dialog.hpp"
#include "vaneproxy/config/engine_settings.hpp"
#include "vaneproxy/log/output.hpp"
#include "vaneproxy/proto/base64.hpp"

namespace mailvane::ui {
namespace {

wxDEFINE_EVENT(RUN_BEGAN_EVENT, wxThreadEvent);
wxDEFINE_EVENT(RUN_ENDED_EVENT, wxThreadEvent);
wxDEFINE_EVENT(ERROR_LINE_EVENT, wxThreadEvent);
wxDEFINE_EVENT(SIGN_IN_ENDED_EVENT, wxThreadEvent);

// How long after start-up a missing tray host makes the program show its own window, and how
// often it looks again.
constexpr int TRAY_CHECK_MS = 2000;
constexpr int END_CHECK_MS = 100;
// An end that takes longer than this is shown: the icon alone may be out of sight.
constexpr std::chrono::seconds ENDING_NOTICE_AFTER{1};

wxIcon load_icon() {
  const std::string png = vaneproxy::base64_decode(ICON_DATA);
  wxMemoryInputStream stream(png.data(), png.size());
  wxImage image(stream, wxBITMAP_TYPE_PNG);
  wxIcon result;
  result.CopyFromBitmap(wxBitmap(image));
  return result;
}

}  // namespace

std::vector<MenuEntry> menu_entries(bool monitor_menu, bool start_check, bool sign_in_needed) {
  const MenuEntry separator{wxID_SEPARATOR, "", wxITEM_SEPARATOR, true, false};
  std::vector<MenuEntry> entries;
  if (sign_in_needed) {
    entries.push_back({ID_SIGN_IN_AGAIN, wxTRANSLATE("Sign in again"), wxITEM_NORMAL, true, false});
    entries.push_back(separator);
  }
  std::vector<MenuEntry> always = {
      {wxID_SETUP, wxTRANSLATE("Settings..."), wxITEM_NORMAL, monitor_menu && !start_check, false},
      separator,
      {wxID_INFO, wxTRANSLATE("Monitor..."), wxITEM_NORMAL, monitor_menu, false},
      separator,
      {wxID_EXECUTE, wxTRANSLATE("Start"), wxITEM_CHECK, !start_check, start_check},
      {wxID_STOP, wxTRANSLATE("Stop"), wxITEM_CHECK, start_check, !start_check},
      separator,
      {wxID_ABOUT, wxTRANSLATE("About..."), wxITEM_NORMAL, true, false},
      separator,
      {wxID_EXIT, wxTRANSLATE("Exit"), wxITEM_NORMAL, true, false},
  };
  entries.insert(entries.end(), always.begin(), always.end());
  return entries;
}

bool ErrorThrottle::should_show(const std::string& text, std::chrono::steady_clock::time_point now) {
  auto [entry, first] = last_shown_.try_emplace(text, now);
  if (first) return true;
  if (now - entry->second < INTERVAL) return false;
  entry->second = now;
  return true;
}

MainMenu::MainMenu(wxFrame* frame, const std::filesystem::path& store_dir)
    : frame(frame),
      icon(load_icon()),
#if defined(_WIN32)
      pf_windows(true),
#else
      pf_windows(false),
#endif
      settings(engine, store_dir),
      block_smtp_(*this),
      tray_check_(this),
      end_check_(this) {
  settings.load();
  engine.block_smtp = &block_smtp_;
  // Said once the program is up, with the way to mend it.
  if (settings.client_config_problem)
    CallAfter([this, problem = *settings.client_config_problem] {
      show_error(wxString::Format(_("The chosen client configuration could not be read, so the built-in "
                                    "one is in use until another is chosen in Settings:\n%s"),
                                  wxString::FromUTF8(problem)));
    });

  Bind(wxEVT_TASKBAR_LEFT_DOWN, &MainMenu::on_left_down, this);
  Bind(DELAY_EVENT, &MainMenu::on_delay, this);
  Bind(RUN_BEGAN_EVENT, &MainMenu::on_run_began, this);
  Bind(RUN_ENDED_EVENT, &MainMenu::on_run_ended, this);
  Bind(ERROR_LINE_EVENT, &MainMenu::on_error_line, this);
  Bind(SIGN_IN_ENDED_EVENT, &MainMenu::on_sign_in_ended, this);
  Bind(wxEVT_TIMER, &MainMenu::on_tray_check, this, tray_check_.GetId());
  Bind(wxEVT_TIMER, &MainMenu::on_end_check, this, end_check_.GetId());

  // Error lines of single connections reach the user of a tray program only this way while no
  // monitor shows the log.
  vaneproxy::set_error_listener(std::make_shared<const vaneproxy::ErrorListener>(
      [this](std::string_view line) {
        auto* event = new wxThreadEvent(ERROR_LINE_EVENT);
        event->SetString(wxString::FromUTF8(line.data(), line.size()));
        wxQueueEvent(this, event);
      }));

  // The reason itself reaches the user as an error line; this only offers the way out.
  tokens.set_sign_in_listener([this](const std::string& user, const std::optional<std::string>& reason) {
    auto* event = new wxThreadEvent(SIGN_IN_ENDED_EVENT);
    event->SetString(wxString::FromUTF8(user));
    event->SetInt(reason ? 1 : 0);
    wxQueueEvent(this, event);
  });

  start_check = settings.record.start_init;
  monitor_menu = !start_check;
  show_tooltip();
  tray_check_.StartOnce(TRAY_CHECK_MS);

  worker_ = std::make_unique<ProxyWorker>(
      engine, tokens, WorkerEvents{
                 [this] { wxQueueEvent(this, new wxThreadEvent(RUN_BEGAN_EVENT)); },
                 [this](const std::string& error) {
                   auto* event = new wxThreadEvent(RUN_ENDED_EVENT);
                   event->SetString(wxString::FromUTF8(error));
                   wxQueueEvent(this, event);
                 }});
  if (start_check) worker_->start();
}

MainMenu::~MainMenu() { shutdown(); }

void MainMenu::shutdown() {
  // The countdowns end first: their messages do not leave while the run is being torn down.
  for (SendingDialog* dialog : std::set(countdowns_)) dialog->end(wxID_CANCEL);
  if (worker_) worker_->exit_and_join();
  vaneproxy::set_error_listener(nullptr);
  tokens.set_sign_in_listener(nullptr);
  if (fallback_) {
    fallback_->Destroy();
    fallback_ = nullptr;
  }
}

wxMenu* MainMenu::CreatePopupMenu() {
  auto* menu = new wxMenu;
  for (const MenuEntry& entry : menu_entries(monitor_menu, start_check, sign_in_needed())) {
    if (entry.kind == wxITEM_SEPARATOR) {
      menu->AppendSeparator();
      continue;
    }
    wxMenuItem* item = menu->Append(entry.id, wxGetTranslation(entry.text), wxString(), entry.kind);
    item->Enable(entry.enabled);
    if (entry.kind == wxITEM_CHECK) item->Check(entry.checked);
  }
  if (monitor_menu) {
    menu->Bind(wxEVT_MENU, &MainMenu::on_settings, this, wxID_SETUP);
    menu->Bind(wxEVT_MENU, &MainMenu::on_monitor, this, wxID_INFO);
  }
  menu->Bind(wxEVT_MENU, &MainMenu::on_start, this, wxID_EXECUTE);
  menu->Bind(wxEVT_MENU, &MainMenu::on_stop, this, wxID_STOP);
  menu->Bind(wxEVT_MENU, &MainMenu::on_about, this, wxID_ABOUT);
  menu->Bind(wxEVT_MENU, &MainMenu::on_exit, this, wxID_EXIT);
  menu->Bind(wxEVT_MENU, &MainMenu::on_sign_in_again, this, ID_SIGN_IN_AGAIN);
  return menu;
}

void MainMenu::on_left_down(wxTaskBarIconEvent&) {
  std::unique_ptr<wxMenu> menu(CreatePopupMenu());
  PopupMenu(menu.get());
}

void MainMenu::set_start() { worker_->start(); }

void MainMenu::task_cancel() { worker_->stop(); }

void MainMenu::set_verbose(bool verbose) { vaneproxy::set_verbose(verbose); }

void MainMenu::on_start(wxCommandEvent&) {
  monitor_menu = false;
  start_check = true;
  set_start();
  refresh_fallback();
}

void MainMenu::on_stop(wxCommandEvent&) {
  monitor_menu = true;
  start_check = false;
  task_cancel();
  refresh_fallback();
}

bool MainMenu::raise_open_window() {
  if (!open_window_) return false;
  open_window_->Iconize(false);
  open_window_->Raise();
  return true;
}

void MainMenu::on_settings(wxCommandEvent&) {
  if (raise_open_window()) return;
  auto* dialog = new SettingsDialog(*this, wxID_ANY, _("Settings"), wxDefaultPosition, wxDefaultSize,
                              wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER | wxMINIMIZE_BOX);
  // OK applies and saves the record itself.
  open_window_ = dialog;
  dialog->ShowModal();
  open_window_ = nullptr;
  dialog->Destroy();
}

void MainMenu::on_monitor(wxCommandEvent&) {
  if (raise_open_window()) return;
  auto* monitor = new Monitor(*this, nullptr, wxID_ANY, _("Monitor"), wxDefaultPosition, wxDefaultSize,
                              wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER);
  monitor_menu = false;
  monitor_open = true;
  refresh_fallback();
  open_window_ = monitor;
  monitor->ShowModal();
  open_window_ = nullptr;
  monitor->Destroy();
  // Closing the monitor has stopped the proxy.
  monitor_menu = true;
  monitor_open = false;
  refresh_fallback();
}

void MainMenu::on_about(wxCommandEvent&) {
  wxAboutDialogInfo info;
  info.SetName(MY_APP_NAME);
  info.SetVersion(VERSION);
  info.SetCopyright(ABOUT_COPYRIGHT);
  info.SetWebSite(ABOUT_WEBSITE);
  info.SetIcon(icon);
  info.SetDescription(about_description(_("Includes:")));
  wxAboutBox(info);
}

void MainMenu::on_exit(wxCommandEvent&) {
  // The application ends the open windows first and comes back to quit() once their loops have
  // unwound; without it (a test's own application) there are none.
  if (auto* app = dynamic_cast<App*>(wxTheApp)) {
    app->request_exit();
    return;
  }
  quit();
}

void MainMenu::quit() {
  if (ending_) return;
  ending_ = true;
  tray_check_.Stop();
  // No message leaves while the program ends: the ones on screen are cancelled, and the engine
  // refuses any whose countdown has not reached the screen yet.
  for (SendingDialog* dialog : std::set(countdowns_)) dialog->end(wxID_CANCEL);
  worker_->stop();
  SetIcon(icon, wxString::Format("%s (%s)", MY_APP_NAME, _("ending")));
  ending_since_ = std::chrono::steady_clock::now();
  check_end();
}

void MainMenu::check_end() {
  if (worker_->in_run()) {
    // An exchange that was stopped in the middle may take a while to end.
    if (!ending_notice_ && std::chrono::steady_clock::now() - ending_since_ > ENDING_NOTICE_AFTER) {
      ending_notice_ = new NoticeWindow(icon, _("Mailvane is ending: waiting for open connections to close..."));
      ending_notice_->Show();
    }
    end_check_.StartOnce(END_CHECK_MS);
    return;
  }
  if (ending_notice_) ending_notice_->Destroy();
  ending_notice_ = nullptr;
  RemoveIcon();
  wxTheApp->ExitMainLoop();
  frame->Close(true);
}

void MainMenu::on_delay(wxThreadEvent& event) {
  auto confirmation = event.GetPayload<std::shared_ptr<vaneproxy::Confirmation>>();
  auto* dialog = new SendingDialog(icon, confirmation, _("Delay Sending"),
                                   wxDEFAULT_DIALOG_STYLE | wxSTAY_ON_TOP);
  countdowns_.insert(dialog);
  dialog->on_end = [this, dialog, confirmation](int result) {
    countdowns_.erase(dialog);
    // Records Cancel first, then releases the guard's wait; after the run has ended there is
    // no wait left and nothing happens.
    confirmation->finish(result == wxID_CANCEL);
  };
  dialog->Show();
  dialog->Raise();
}

void MainMenu::on_run_began(wxThreadEvent&) { show_tooltip(); }

void MainMenu::on_run_ended(wxThreadEvent& event) {
  // A run that failed leaves nothing serving: the flags go back to stopped and the user learns
  // why, not only the log.
  const wxString error = event.GetString();
  if (!error.empty() && start_check && !worker_->in_run()) {
    start_check = false;
    monitor_menu = !monitor_open;
    refresh_fallback();
    show_tooltip();
    show_error(wxString::Format(_("The proxy could not start: %s"), error));
    return;
  }
  show_tooltip();
}

void MainMenu::on_error_line(wxThreadEvent& event) {
  if (monitor_open) return;  // the monitor shows it already
  const wxString line = event.GetString();
  if (!error_throttle_.should_show(line.utf8_string(), std::chrono::steady_clock::now())) return;
  wxNotificationMessage notice(MY_APP_NAME, line, nullptr, wxICON_ERROR);
  if (notice.Show()) return;
  // No notification service on this desktop: a window of our own that does not block.
  (new NoticeWindow(icon, line))->Show();
}

void MainMenu::on_sign_in_ended(wxThreadEvent& event) {
  const std::string user = event.GetString().utf8_string();
  if (event.GetInt() != 0)
    sign_in_account_ = user;
  else if (sign_in_account_ == user)
    sign_in_account_.reset();
  refresh_fallback();
}

void MainMenu::on_sign_in_again(wxCommandEvent&) {
  if (!sign_in_account_) return;
  const std::string user = *sign_in_account_;
  const SignInOutcome outcome =
      sign_in_with_wait(icon, tokens, vaneproxy::params_snapshot(), user, settings.record.login_hint);
  if (outcome.cancelled) return;
  if (outcome.error) {
    show_error(wxString::FromUTF8(*outcome.error));
    return;
  }
  sign_in_account_.reset();
  refresh_fallback();
}

void MainMenu::show_tooltip() {
  const wxString state = worker_ && worker_->in_run() ? _("running") : _("stopped");
  SetIcon(icon, wxString::Format("%s (%s)", MY_APP_NAME, state));
}

void MainMenu::on_tray_check(wxTimerEvent&) {
  // A desktop without a tray host would leave the program running with no way to reach it.
  const bool tray = IsAvailable();
  if (!tray && !fallback_) fallback_ = new FallbackWindow(*this);
  if (fallback_) {
    fallback_->Show(!tray);
    refresh_fallback();
  }
  tray_check_.StartOnce(TRAY_CHECK_MS);
}

void MainMenu::refresh_fallback() {
  if (fallback_) fallback_->update(monitor_menu, start_check, sign_in_needed());
}

}  // namespace mailvane::ui
