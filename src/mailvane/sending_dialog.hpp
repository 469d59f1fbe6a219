// The countdown before a message leaves, and the hand-over that brings each waiting message from
// the engine's thread to the GUI thread.
#pragma once

#include <wx/dialog.h>
#include <wx/event.h>
#include <wx/icon.h>
#include <wx/timer.h>

#include <functional>
#include <memory>
#include <vector>

#include "vaneproxy/config/parent.hpp"

class wxGauge;
class wxStaticText;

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

// How many addresses of each kind (To, Cc, Bcc) the countdown names before "and N more".
inline constexpr int SHOWN_RECIPIENTS = 3;

// One line of the countdown's recipients: the first addresses of `kind` as markup, those
// outside the sender's domain in bold; empty when there are none of that kind.
struct RecipientLine {
  wxString markup;
  bool outside = false;  // any of them, also of those not named
};
RecipientLine recipient_line(const std::vector<vaneproxy::Recipient>& recipients, vaneproxy::Recipient::Kind kind);

// The countdown for one message. It is not modal: several messages may wait at once, each in
// its own window that ends on its own, and the tray menu stays usable meanwhile. It shows the
// engine's own countdown, to the same deadline, and ends once: with wxID_CANCEL (Cancel or
// Escape), or wxID_CLOSE (a close request, or the wait is over: time is up, or the proxy
// stopped). It hands that result to `on_end` and destroys itself.
class SendingDialog : public wxDialog {
 public:
  static constexpr int TICK_MS = 100;

  SendingDialog(const wxIcon& icon, std::shared_ptr<const vaneproxy::Confirmation> message,
                const wxString& title, long style);

  // Ends the countdown with `result` unless it has already ended.
  void end(int result);

  const int delay;
  wxGauge* gauge;
  wxStaticText* seconds_left;
  wxTimer timer;
  std::function<void(int result)> on_end;

 private:
  void on_timer(wxTimerEvent&);
  void on_close(wxCloseEvent&);
  // The gauge and the seconds left as of now.
  void show_time_left();

  const std::shared_ptr<const vaneproxy::Confirmation> message_;
  bool ended_ = false;
};

}  // namespace mailvane::ui
