// The application object: translations, one instance per user, the hidden frame and the tray
// controller; and the way out on SIGTERM and SIGINT (Windows: the end of the session, and a
// request to close the program's windows).
#pragma once

#include <wx/app.h>
#include <wx/snglinst.h>
#include <wx/timer.h>

#include <memory>
#ifndef _WIN32
#include <csignal>
#endif

namespace mailvane::ui {

class MainMenu;

// How start-up ended; the program's exit status follows from it.
enum class StartOutcome { NOT_REACHED, STARTED, OTHER_INSTANCE, FAILED };

class App : public wxApp {
 public:
  bool OnInit() override;
  int OnExit() override;

  // Ends the program as Exit does, also from inside modal dialogs. GUI thread only.
  void request_exit();

  wxString name;  // the single-instance name
  std::unique_ptr<wxSingleInstanceChecker> instance;
  MainMenu* main_menu = nullptr;

 private:
  void on_exit_retry(wxTimerEvent&);
#ifdef _WIN32
  void on_end_session(wxCloseEvent& event);
#endif

  wxTimer exit_retry_{this};
  int exit_tries_ = 0;
};

// Makes the program's texts follow the user's language when `catalog_dir` holds a catalog for
// it; untranslated otherwise. Never waits on a message box, whatever locales the system has.
void setup_translations(const wxString& catalog_dir);

// The folder of the single-instance lock: the user's runtime folder, else `store_dir` (made
// owner-only when it has to be created).
wxString lock_dir(const wxString& store_dir);

#ifndef _WIN32
// SIGTERM (the desktop logging out) and SIGINT end the program as Exit does. `signals` must be
// blocked in every thread already.
void watch_stop_signals(sigset_t signals);
#endif

// How the application object's start-up ended (NOT_REACHED when the toolkit did not start).
StartOutcome start_outcome();

// A box captioned "Error" that a stop signal can end.
void error_box(const wxString& message);

// Tells the user about a failure: standard error and error_box.
void show_error(const wxString& message);

}  // namespace mailvane::ui
