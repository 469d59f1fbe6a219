/*
 * Brings a waiting message from the engine's thread to the screen and counts down until it leaves.
 * BlockSmtp queues the shared Confirmation as an event; the handler on the GUI thread builds a
 * SendingDialog from it, which lists sender, subject and recipients and then redraws from the
 * message's deadline on each tick. The dialog only reads the Confirmation: the answer goes out
 * through on_end, which the creator sets after construction. Timer, Cancel button and close
 * request all lead to end(), which destroys the window, so the dialog must be created with new.
 */
#include "sending_dialog.hpp"

#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>

#include <algorithm>
#include <chrono>

namespace mailvane::ui {

wxDEFINE_EVENT(DELAY_EVENT, wxThreadEvent);

namespace {

// Text shown literally inside a label's markup: the markup's own characters as entities, and
// "&" doubled besides, as a label's mnemonic marker.
wxString escape_markup(const wxString& text) {
  wxString out;
  for (const wxUniChar c : text) {
    switch (c.GetValue()) {
      // Two entities for one character: the markup parser turns them into two ampersands, and the
      // label then shows those as a single one.
      case '&': out += "&amp;&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

RecipientLine recipient_line(const std::vector<vaneproxy::Recipient>& recipients, vaneproxy::Recipient::Kind kind) {
  RecipientLine line;
  int shown = 0, more = 0;
  for (const vaneproxy::Recipient& recipient : recipients) {
    if (recipient.kind != kind) continue;
    line.outside = line.outside || recipient.outside;
    // With five addresses of the kind, three are named and the last two only raise the count,
    // giving "and 2 more". The outside flag is set before this check, so it covers them as well.
    if (shown == SHOWN_RECIPIENTS) {
      ++more;
      continue;
    }
    const wxString address = escape_markup(wxString::FromUTF8(recipient.address));
    line.markup += (shown++ ? ", " : "") + (recipient.outside ? "<b>" + address + "</b>" : address);
  }
  // The addresses left out may be the ones outside: the count says so too.
  if (more) line.markup += " " + wxString::Format(wxPLURAL("and %d more", "and %d more", more), more);
  return line;
}

void BlockSmtp::run(std::shared_ptr<vaneproxy::Confirmation> confirmation) {
  // The queue takes ownership of the event and deletes it after handling; the shared pointer in
  // its payload keeps the Confirmation alive until then.
  auto* event = new wxThreadEvent(DELAY_EVENT);
  event->SetPayload(std::move(confirmation));
  // Safe from any thread: the event is handled later on the GUI thread.
  wxQueueEvent(&target_, event);
}

// The message must not be null. Members are initialised in declaration order, so the delay is read
// from the parameter before message_, declared last, moves it away.
SendingDialog::SendingDialog(const wxIcon& icon, std::shared_ptr<const vaneproxy::Confirmation> message,
                             const wxString& title, long style)
    : wxDialog(nullptr, wxID_ANY, title, wxDefaultPosition, wxDefaultSize, style),
      delay(message->send_delay),
      timer(this),
      message_(std::move(message)) {
  SetIcon(icon);
  Bind(wxEVT_CLOSE_WINDOW, &SendingDialog::on_close, this);

  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(new wxStaticText(this, wxID_ANY, _("Waiting to be sent...")), 0, wxLEFT | wxTOP, 15);

  sizer->AddSpacer(5);
  auto* time_row = new wxBoxSizer(wxHORIZONTAL);
  // One gauge step per tick: a delay of 5 seconds gives a range of 50.
  gauge = new wxGauge(this, wxID_ANY, delay * 1000 / TICK_MS, wxDefaultPosition, FromDIP(wxSize(250, -1)),
                      wxGA_HORIZONTAL | wxGA_PROGRESS);
  time_row->Add(gauge, 1, wxALIGN_CENTER_VERTICAL);
  seconds_left = new wxStaticText(this, wxID_ANY, wxEmptyString);
  time_row->Add(seconds_left, 0, wxLEFT | wxALIGN_CENTER_VERTICAL, 10);
  sizer->Add(time_row, 0, wxEXPAND | wxLEFT | wxRIGHT, 15);

  // Labels in one column, values in the next; the theme's own colours, readable on any theme.
  auto* rows = new wxFlexGridSizer(2, 5, 5);
  rows->AddGrowableCol(1);
  auto add_row = [&](const wxString& label_text, const wxString& value_text) {
    rows->Add(new wxStaticText(this, wxID_ANY, label_text), 0, wxALIGN_RIGHT);
    auto* value = new wxStaticText(this, wxID_ANY, value_text);
    rows->Add(value, 1, wxEXPAND);
    return value;
  };
  add_row(_("Envelope-From:"), wxString::FromUTF8(message_->env_from));
  add_row(_("To+Cc+Bcc:"), wxString::Format("%d", message_->rcpt_count));
  const vaneproxy::MessageSummary& summary = message_->summary;
  add_row(_("Subject:"), summary.subject.empty() ? _("(no subject)") : wxString::FromUTF8(summary.subject))
      ->Wrap(FromDIP(360));
  bool any_outside = false;
  for (const auto& [kind, label] : {std::pair{vaneproxy::Recipient::TO, _("To:")},
                                    std::pair{vaneproxy::Recipient::CC, _("Cc:")},
                                    std::pair{vaneproxy::Recipient::BCC, _("Bcc:")}}) {
    const RecipientLine line = recipient_line(summary.recipients, kind);
    if (line.markup.empty()) continue;
    add_row(label, wxString())->SetLabelMarkup(line.markup);
    any_outside = any_outside || line.outside;
  }
  if (any_outside) {
    const std::string& from = message_->env_from;
    const wxString domain = wxString::FromUTF8(from.substr(from.rfind('@') + 1));
    auto* note = new wxStaticText(this, wxID_ANY, wxString());
    note->SetLabelMarkup(wxString::Format(_("Addresses in <b>bold</b> are outside %s."),
                                          escape_markup(domain)));
    // Fills the label column, so that the note lands under the values.
    rows->AddSpacer(0);
    rows->Add(note);
  }
  sizer->AddSpacer(5);
  sizer->Add(rows, 0, wxEXPAND | wxLEFT | wxRIGHT, 15);

  sizer->Add(new wxStaticLine(this), 0, wxEXPAND | wxALL, 10);
  sizer->Add(new wxButton(this, wxID_CANCEL, _("Cancel")), 0,
             wxALIGN_RIGHT | wxLEFT | wxRIGHT | wxBOTTOM, 15);
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { end(wxID_CANCEL); }, wxID_CANCEL);

  SetSizerAndFit(sizer);
  Centre(wxBOTH);

  show_time_left();
  Bind(wxEVT_TIMER, &SendingDialog::on_timer, this, timer.GetId());
  timer.Start(TICK_MS);
}

void SendingDialog::show_time_left() {
  using namespace std::chrono;
  // Taken from the deadline rather than by counting ticks, so late or missed timer events cannot
  // make the display drift from the engine's wait.
  const auto left = duration_cast<milliseconds>(message_->deadline - vaneproxy::Confirmation::Clock::now());
  const auto left_ms = std::max<long long>(left.count(), 0);
  // With a delay of 5 seconds and 3200 ms left, the gauge stands at 1800 / 100 = 18 and the label
  // reads "4 s". The clamp keeps the value within the gauge's range.
  gauge->SetValue(static_cast<int>(std::clamp<long long>(delay * 1000LL - left_ms, 0, delay * 1000LL) / TICK_MS));
  // Whole seconds, rounded up: "1 s" until the message leaves.
  seconds_left->SetLabel(wxString::Format(_("%d s"), static_cast<int>((left_ms + 999) / 1000)));
}

void SendingDialog::on_timer(wxTimerEvent&) {
  // The engine's wait decides: it ends at the deadline, at the user's answer, or at a stop.
  if (message_->wait_over() || vaneproxy::Confirmation::Clock::now() >= message_->deadline) {
    end(wxID_CLOSE);
    return;
  }
  show_time_left();
}

void SendingDialog::on_close(wxCloseEvent&) { end(wxID_CLOSE); }

// The flag is set before anything else, so a second call, even one made from within on_end, does
// nothing. The callback runs while the dialog still exists, since its receiver may need the
// pointer to forget it; Destroy comes last.
void SendingDialog::end(int result) {
  if (ended_) return;
  ended_ = true;
  timer.Stop();
  SetReturnCode(result);
  Hide();
  if (on_end) on_end(result);
  Destroy();
}

}  // namespace mailvane::ui
