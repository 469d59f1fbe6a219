#include "app.hpp"

#include <wx/dir.h>
#include <wx/evtloop.h>
#include <wx/filename.h>
#include <wx/frame.h>
#include <wx/generic/msgdlgg.h>
#include <wx/image.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/stdpaths.h>
#include <wx/translation.h>
#include <wx/uilocale.h>
#include <wx/utils.h>
#ifdef _WIN32
#include <wx/msw/wrapwin.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "main_menu.hpp"
#include "settings_store.hpp"
#include "vaneproxy/config/engine_settings.hpp"

namespace mailvane::ui {
namespace {

constexpr int EXIT_RETRY_MS = 50;
constexpr int EXIT_TRIES = 60;  // about 3 s for open dialogs to unwind

// Shared with the signal thread, which may only queue a call to the GUI thread, and only while
// the application object serves.
std::mutex app_mutex;
App* serving_app = nullptr;
bool exit_signalled = false;
StartOutcome outcome = StartOutcome::NOT_REACHED;

void queue_exit(App& app) {
  app.CallAfter([&app] { app.request_exit(); });
}

void stop_requested() {
  std::lock_guard lock(app_mutex);
  exit_signalled = true;
  if (serving_app) queue_exit(*serving_app);
}

#ifdef _WIN32
// What SIGTERM is elsewhere: taskkill without /F, and some installers, ask a program to end by posting
// WM_CLOSE to each of its top-level windows. Every hidden one of them (the frame, the tray icon's
// window, the toolkit's own for timers and wake-ups) would destroy itself on it and leave the
// program without timers, so the request is taken from the queue here, for the GUI thread's
// windows, before any of them sees it, and ends the program as Exit does. Shown windows (a dialog)
// close as their close button does.
HHOOK close_hook = nullptr;

LRESULT CALLBACK on_get_message(int code, WPARAM removal, LPARAM data) {
  if (code == HC_ACTION && removal == PM_REMOVE) {
    auto* message = reinterpret_cast<MSG*>(data);
    if (message->message == WM_CLOSE && message->hwnd && !IsWindowVisible(message->hwnd) &&
        GetAncestor(message->hwnd, GA_ROOT) == message->hwnd) {
      message->message = WM_NULL;
      stop_requested();
    }
  }
  return CallNextHookEx(nullptr, code, removal, data);
}
#endif

}  // namespace

#ifndef _WIN32
void watch_stop_signals(sigset_t signals) {
  std::thread([signals] {
    int signal = 0;
    while (sigwait(&signals, &signal) == 0) stop_requested();
  }).detach();
}
#endif

StartOutcome start_outcome() {
  std::lock_guard lock(app_mutex);
  return outcome;
}

void setup_translations(const wxString& catalog_dir) {
  wxFileTranslationsLoader::AddCatalogLookupPathPrefix(catalog_dir);
  // Only the C library's locale: fails quietly when the user's locale is not generated.
  wxUILocale::UseDefault();
  auto* translations = new wxTranslations;
  wxTranslations::Set(translations);
  translations->SetLanguage(wxDirExists(catalog_dir) ? wxLANGUAGE_DEFAULT : wxLANGUAGE_ENGLISH_US);
  translations->AddStdCatalog();
  translations->AddCatalog(wxString(MY_APP_NAME).Lower());
}

wxString lock_dir(const wxString& store_dir) {
  wxString runtime_dir;
  if (wxGetEnv("XDG_RUNTIME_DIR", &runtime_dir) && wxDirExists(runtime_dir)) return runtime_dir;
  std::filesystem::path dir(store_dir.utf8_string());
  if (!std::filesystem::exists(dir)) {
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  }
  return store_dir;
}

void error_box(const wxString& message) {
  // The toolkit's own dialog rather than the desktop's: it can be ended when the program has to
  // quit while it is open.
  wxGenericMessageDialog(nullptr, message, _("Error"), wxOK | wxICON_ERROR).ShowModal();
}

void show_error(const wxString& message) {
  std::fprintf(stderr, "%s: %s\n", MY_APP_NAME, message.utf8_str().data());
  error_box(message);
}

bool App::OnInit() {
  // The toolkit's own complaints go to standard error: a box would block a desktop session.
  delete wxLog::SetActiveTarget(new wxLogStderr);
  wxSetAssertHandler([](const wxString& file, int line, const wxString& func, const wxString& cond,
                        const wxString& msg) {
    std::fprintf(stderr, "%s:%d: %s: assertion %s failed: %s\n", file.utf8_str().data(), line,
                 func.utf8_str().data(), cond.utf8_str().data(), msg.utf8_str().data());
  });
  wxImage::AddHandler(new wxPNGHandler);
  // The hidden frame is never shown, so closing a dialog must not end the program.
  SetExitOnFrameDelete(false);
  Bind(wxEVT_TIMER, &App::on_exit_retry, this, exit_retry_.GetId());
#ifdef _WIN32
  Bind(wxEVT_QUERY_END_SESSION, [](wxCloseEvent&) {
    // Agreed to without closing anything: another program may still refuse, and the session then
    // goes on with the proxy running. (The toolkit's default would close the hidden frame.)
  });
  Bind(wxEVT_END_SESSION, &App::on_end_session, this);
  close_hook = SetWindowsHookExW(WH_GETMESSAGE, on_get_message, nullptr, GetCurrentThreadId());
#endif

  // From here on a stop signal ends whatever box start-up shows.
  {
    std::lock_guard lock(app_mutex);
    serving_app = this;
    if (exit_signalled) queue_exit(*this);
  }
  struct NotServingOnFailure {
    bool started = false;
    ~NotServingOnFailure() {
      if (started) return;
      std::lock_guard lock(app_mutex);
      serving_app = nullptr;
    }
  } not_serving_on_failure;

  const wxFileName executable(wxStandardPaths::Get().GetExecutablePath());
  setup_translations(executable.GetPath() + wxFILE_SEP_PATH + "locale");

  const std::filesystem::path store_dir = store_dir_for(get_datadir());
  try {
    name = wxString(MY_APP_NAME) + "-" + wxGetUserId();
    instance = std::make_unique<wxSingleInstanceChecker>();
    if (!instance->Create(name, lock_dir(wxString::FromUTF8(store_dir.string()))))
      throw std::runtime_error("Cannot create the single-instance lock");
    if (instance->IsAnotherRunning()) {
      error_box(wxString(MY_APP_NAME) + " " + _("is running"));
      std::lock_guard lock(app_mutex);
      outcome = StartOutcome::OTHER_INSTANCE;
      return false;
    }
#if defined(__APPLE__)
    vaneproxy::set_ca_file("/etc/ssl/cert.pem");
#endif

    auto* frame = new wxFrame(nullptr, wxID_ANY, MY_APP_NAME);
    SetTopWindow(frame);
    try {
      main_menu = new MainMenu(frame, store_dir);
    } catch (...) {
      frame->Destroy();
      throw;
    }
  } catch (const std::exception& e) {
    {
      std::lock_guard lock(app_mutex);
      outcome = StartOutcome::FAILED;
    }
    show_error(wxString::Format(_("Mailvane cannot start: %s"), wxString::FromUTF8(e.what())));
    return false;
  }
  std::lock_guard lock(app_mutex);
  outcome = StartOutcome::STARTED;
  not_serving_on_failure.started = true;
  return true;
}

int App::OnExit() {
  {
    std::lock_guard lock(app_mutex);
    serving_app = nullptr;
  }
#ifdef _WIN32
  if (close_hook) UnhookWindowsHookEx(close_hook);
  close_hook = nullptr;
#endif
  if (main_menu) {
    main_menu->shutdown();
    delete main_menu;
    main_menu = nullptr;
  }
  return wxApp::OnExit();
}

void App::request_exit() {
  // Modal dialogs run loops of their own inside the main loop: they end first, with the answer
  // that changes nothing, and the main loop ends once they have unwound.
  // dynamic_cast, not wxDynamicCast: that macro casts statically first, which is undefined
  // behaviour for every window that is not a dialog.
  for (wxWindow* window : wxTopLevelWindows)
    if (auto* dialog = dynamic_cast<wxDialog*>(window); dialog && dialog->IsModal())
      dialog->EndModal(wxID_CANCEL);
  // During start-up there is nothing more to end: start-up returns once its box has gone.
  if (!main_menu) return;
  const wxEventLoopBase* active = wxEventLoopBase::GetActive();
  if (active && !active->IsMain()) {
    if (++exit_tries_ <= EXIT_TRIES) {
      exit_retry_.StartOnce(EXIT_RETRY_MS);
      return;
    }
    // A dialog of the desktop's own that cannot be ended from here: end the proxy cleanly and
    // leave without unwinding the toolkit.
    main_menu->shutdown();
    std::fflush(nullptr);
    std::_Exit(0);
  }
  main_menu->quit();
}

void App::on_exit_retry(wxTimerEvent&) { request_exit(); }

#ifdef _WIN32
void App::on_end_session(wxCloseEvent&) {
  // Windows ends the process as soon as this message has been answered, and it may come while a
  // dialog runs its loop inside the tray menu's call, which nothing here can unwind (the toolkit's
  // own handler would delete the windows under it). So, as Exit does when a dialog cannot be
  // ended: the proxy stops cleanly, the icon goes, and the program leaves without unwinding the
  // toolkit.
  {
    std::lock_guard lock(app_mutex);
    exit_signalled = true;
    serving_app = nullptr;
  }
  if (main_menu) {
    main_menu->shutdown();
    main_menu->RemoveIcon();
  }
  std::fflush(nullptr);
  std::_Exit(0);
}
#endif

}  // namespace mailvane::ui
