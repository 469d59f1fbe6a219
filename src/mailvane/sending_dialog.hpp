// The countdown before a message leaves, and the hand-over that brings each waiting message from
// the engine's thread to the GUI thread.
#pragma once

#include <wx/dialog.h>
#include <wx/event.h>
#include <wx/icon.h>
#include <wx/timer.h>

#include <functional>
#include <memory>

#include "vaneproxy/config/parent.hpp"

class wxGauge;

namespace mailvane::ui {

// Carries one waiting message from the engine's thread to the GUI thread.
wxDECLARE_EVENT(DELAY_EVENT, wxThreadEvent);

// Posts each message that waits for the user's go-ahead to `target` as a DELAY_EVENT whose
// payload is the message's Confirmation. Called on the engine's thread; returns at once.
class BlockSmtp : public vaneproxy::SendDelayHandOver {
 public:
  explicit BlockSmtp(wxEvtHandler& target) : target_(target) {}
  void run(std::shared_ptr<vaneproxy::Confirmation> confirmation) override;

 private:
  wxEvtHandler& target_;
};

// The countdown for one message. It is not modal: several messages may wait at once, each in
// its own window that ends on its own, and the tray menu stays usable meanwhile. It ends once,
// with wxID_CANCEL (Cancel or Escape) or wxID_CLOSE (time is up, or a close request), hands that
// result to `on_end` and destroys itself. The countdown runs from construction.
class SendingDialog : public wxDialog {
 public:
  SendingDialog(const wxIcon& icon, const vaneproxy::Confirmation& message, const wxString& title,
                long style);

  // Ends the countdown with `result` unless it has already ended.
  void end(int result);

  int count = 0;  // timer ticks so far
  const int delay;
  wxGauge* gauge;
  wxTimer timer;
  std::function<void(int result)> on_end;

 private:
  void on_timer(wxTimerEvent&);
  void on_close(wxCloseEvent&);

  bool ended_ = false;
};

}  // namespace mailvane::ui
