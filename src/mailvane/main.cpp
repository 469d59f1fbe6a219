// The tray application's entry: the engine's options first, then the toolkit.

#include "app.hpp"
#include "vaneproxy/config/startup.hpp"

wxIMPLEMENT_APP_NO_MAIN(mailvane::ui::App);

int main(int argc, char** argv) {
#ifdef _WIN32
  // A GUI program has no console to send it Ctrl+C: the end of the session and a request to close
  // its windows reach it as window messages (App::OnInit).
  if (auto status = vaneproxy::start_engine(argc, argv)) return *status;
#else
  const sigset_t stop_signals = vaneproxy::block_stop_signals();

  if (auto status = vaneproxy::start_engine(argc, argv)) return *status;
  mailvane::ui::watch_stop_signals(stop_signals);
#endif

  const int status = wxEntry(argc, argv);
  switch (mailvane::ui::start_outcome()) {
    case mailvane::ui::StartOutcome::STARTED: return status;
    case mailvane::ui::StartOutcome::OTHER_INSTANCE: return 0;
    default: return 1;  // no display, or start-up failed and said why
  }
}
