/*
 * Runs a modal log window that takes over the program's output while it is open. Writers add
 * pieces to `text` from their own threads, and the timer empties it into the log control on the
 * GUI thread. Start and Stop set the parent's start_check before they signal the parent, and each
 * tick sets the buttons from that same flag. Closing the window restores the earlier output and
 * also stops a started proxy; the destructor does this only when on_close() has not.
 */
#include "monitor.hpp"

#include <wx/sizer.h>

#include "main_menu.hpp"

namespace mailvane::ui {

Monitor::Monitor(MainMenu& parent, wxWindow* parent_window, wxWindowID id, const wxString& title,
                 const wxPoint& pos, const wxSize& size, long style)
    : OwnLoopDialog(parent_window, id, title, pos, size, style),
      parent(parent),
      logger(new wxTextCtrl(this, wxID_ANY, wxString(), wxDefaultPosition, FromDIP(wxSize(512, 256)),
                            wxTE_MULTILINE | wxTE_READONLY | wxTE_RICH2)),
      text(*logger),
      timer(this) {
  SetIcon(parent.icon);
  // The target that was in place until now is kept, because give_back() has to set it again.
  stdout_orig_ = vaneproxy::exchange_output(text.output_target());

  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  auto add_button = [&](wxWindowID button_id, const char* label, int flags, auto handler) {
    auto* button = new wxButton(this, button_id, wxGetTranslation(label));
    buttons->Add(button, 0, flags, 5);
    // Bound on the dialog, which a button's command event reaches by propagation; the id keeps the
    // handlers apart.
    Bind(wxEVT_BUTTON, handler, this, button_id);
    return button;
  };
  add_button(wxID_CLEAR, wxTRANSLATE("Clear"), wxLEFT, &Monitor::on_clear);
  button_start = add_button(wxID_EXECUTE, wxTRANSLATE("Start"), wxLEFT, &Monitor::on_start);
  button_stop = add_button(wxID_STOP, wxTRANSLATE("Stop"), wxLEFT, &Monitor::on_stop);
  add_button(wxID_CLOSE, wxTRANSLATE("Close"), wxLEFT | wxRIGHT, &Monitor::on_close);
  (parent.start_check ? button_start : button_stop)->Disable();

  auto* column = new wxBoxSizer(wxVERTICAL);
  column->Add(logger, 1, wxLEFT | wxRIGHT | wxTOP | wxEXPAND, 10);
  column->Add(buttons, 0, wxALL | wxALIGN_RIGHT, 10);
  SetSizer(column);

  Bind(wxEVT_CLOSE_WINDOW, &Monitor::on_close, this);
  // Escape closes the window the same way, not by a bare end of the modal loop.
  SetEscapeId(wxID_CLOSE);

  column->Fit(this);
  Centre(wxBOTH);

  parent.set_verbose(true);
  Bind(wxEVT_TIMER, &Monitor::on_timer, this, timer.GetId());
  timer.Start(FLUSH_MS);
}

Monitor::~Monitor() {
  if (!given_back_) give_back();
}

void Monitor::on_timer(wxTimerEvent&) {
  text.flush();
  // The tray menu's Start and Stop work while the window is open: the buttons follow them.
  button_start->Enable(!parent.start_check);
  button_stop->Enable(parent.start_check);
}

void Monitor::on_clear(wxCommandEvent&) {
  logger->Clear();
}

void Monitor::on_start(wxCommandEvent&) {
  button_start->Disable();
  button_stop->Enable();
  parent.start_check = true;
  parent.set_start();
}

void Monitor::on_stop(wxCommandEvent&) {
  button_stop->Disable();
  button_start->Enable();
  parent.start_check = false;
  parent.task_cancel();
}

void Monitor::on_close(wxEvent&) {
  give_back();
  EndModal(wxID_CLOSE);
}

// Marks itself done first, so that the destructor, after a normal close, does not cancel and
// restore a second time.
void Monitor::give_back() {
  given_back_ = true;
  parent.set_verbose(false);
  if (parent.start_check) {
    parent.start_check = false;
    parent.task_cancel();
  }
  timer.Stop();
  // Pieces still waiting are dropped with the window, not passed on.
  vaneproxy::set_output(stdout_orig_);
}

}  // namespace mailvane::ui
