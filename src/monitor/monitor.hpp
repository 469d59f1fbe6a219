// The monitor window: shows the protocol log of every connection while it is open, and starts
// and stops the proxy.
#pragma once

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include <memory>

#include "own_loop_dialog.hpp"
#include "vaneproxy/log/output.hpp"
#include "write_text.hpp"

namespace mailvane::ui {

class MainMenu;

class Monitor : public OwnLoopDialog {
 public:
  static constexpr int FLUSH_MS = 30;

  // Takes the process's output and switches the protocol log on until the window closes.
  Monitor(MainMenu& parent, wxWindow* parent_window, wxWindowID id, const wxString& title,
          const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize,
          long style = wxDEFAULT_DIALOG_STYLE);
  // Gives the output back also when the modal loop was ended from outside (the program's exit).
  ~Monitor() override;

  void on_timer(wxTimerEvent&);
  void on_clear(wxCommandEvent&);
  void on_start(wxCommandEvent&);
  void on_stop(wxCommandEvent&);
  // The "Close" button and the window's close request.
  void on_close(wxEvent&);

  MainMenu& parent;
  wxTextCtrl* const logger;
  WriteText text;
  wxButton* button_start = nullptr;
  wxButton* button_stop = nullptr;
  wxTimer timer;

 private:
  void give_back();

  std::shared_ptr<const vaneproxy::OutputTarget> stdout_orig_;
  bool given_back_ = false;
};

}  // namespace mailvane::ui
