#include "sending_dialog.hpp"

#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>

namespace mailvane::ui {

wxDEFINE_EVENT(DELAY_EVENT, wxThreadEvent);

void BlockSmtp::run(std::shared_ptr<vaneproxy::Confirmation> confirmation) {
  auto* event = new wxThreadEvent(DELAY_EVENT);
  event->SetPayload(std::move(confirmation));
  // Safe from any thread: the event is handled later on the GUI thread.
  wxQueueEvent(&target_, event);
}

SendingDialog::SendingDialog(const wxIcon& icon, const vaneproxy::Confirmation& message,
                             const wxString& title, long style)
    : wxDialog(nullptr, wxID_ANY, title, wxDefaultPosition, wxDefaultSize, style),
      delay(message.send_delay),
      timer(this) {
  SetIcon(icon);
  Bind(wxEVT_CLOSE_WINDOW, &SendingDialog::on_close, this);

  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(new wxStaticText(this, wxID_ANY, _("Waiting to be sent..."), wxDefaultPosition,
                              wxSize(250, -1)),
             0, wxLEFT | wxTOP, 15);

  sizer->AddSpacer(5);
  gauge = new wxGauge(this, wxID_ANY, delay, wxDefaultPosition, wxDefaultSize,
                      wxGA_HORIZONTAL | wxGA_PROGRESS);
  sizer->Add(gauge, 0, wxEXPAND | wxLEFT | wxRIGHT, 15);

  Bind(wxEVT_TIMER, &SendingDialog::on_timer, this, timer.GetId());
  timer.Start(1000);

  const wxColour value_colour("#0033ff");
  auto add_row = [&](const wxString& label_text, const wxString& value_text) {
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    auto* label = new wxStaticText(this, wxID_ANY, label_text, wxDefaultPosition, wxDefaultSize,
                                   wxALIGN_RIGHT);
    auto* value = new wxStaticText(this, wxID_ANY, value_text);
    value->SetForegroundColour(value_colour);
    row->Add(label, 0, wxALIGN_CENTER_VERTICAL);
    row->Add(value, 0, wxLEFT | wxALIGN_CENTER_VERTICAL, 5);
    sizer->Add(row, 0, wxLEFT | wxRIGHT, 15);
    return label;
  };
  sizer->AddSpacer(5);
  auto* from_label = add_row(_("Envelope-From:"), wxString::FromUTF8(message.env_from));
  // Both values start in the same column whichever label is the wider one in this language.
  auto* count_label = add_row(_("To+Cc+Bcc:"), wxString::Format("%d", message.rcpt_count));
  wxSize label_size = from_label->GetBestSize();
  label_size.IncTo(count_label->GetBestSize());
  from_label->SetMinSize(label_size);
  count_label->SetMinSize(label_size);

  sizer->Add(new wxStaticLine(this), 0, wxEXPAND | wxALL, 10);
  sizer->Add(new wxButton(this, wxID_CANCEL, _("Cancel")), 0,
             wxALIGN_RIGHT | wxLEFT | wxRIGHT | wxBOTTOM, 15);
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { end(wxID_CANCEL); }, wxID_CANCEL);

  SetSizerAndFit(sizer);
  Centre(wxBOTH);
}

void SendingDialog::on_timer(wxTimerEvent&) {
  ++count;
  if (count > delay)
    end(wxID_CLOSE);
  else
    gauge->SetValue(count);
}

void SendingDialog::on_close(wxCloseEvent&) { end(wxID_CLOSE); }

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
