/*
 * Shows a text in a small frame in the corner of the first display until the button, the close box
 * or the timer calls Close(). A wxFrame destroys itself on that by default, so the window must be
 * created with new and needs no owner.
 */
#include "notice_window.hpp"

#include <wx/button.h>
#include <wx/display.h>
#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "settings_store.hpp"

namespace mailvane::ui {

NoticeWindow::NoticeWindow(const wxIcon& icon, const wxString& text)
    : wxFrame(nullptr, wxID_ANY, MY_APP_NAME, wxDefaultPosition, wxDefaultSize,
              wxCAPTION | wxCLOSE_BOX | wxSTAY_ON_TOP | wxFRAME_TOOL_WINDOW | wxFRAME_NO_TASKBAR) {
  SetIcon(icon);
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  auto* message = new wxStaticText(this, wxID_ANY, text);
  message->Wrap(FromDIP(360));
  sizer->Add(message, 0, wxALL, 10);
  sizer->Add(new wxButton(this, wxID_CLOSE, _("Close")), 0, wxALIGN_RIGHT | wxRIGHT | wxBOTTOM, 10);
  SetSizerAndFit(sizer);
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { Close(); }, wxID_CLOSE);
  Bind(wxEVT_TIMER, [this](wxTimerEvent&) { Close(); });
  // Bottom right, where desktops put their notices.
  const wxRect area = wxDisplay(0u).GetClientArea();
  // Needs the fitted size, so this follows SetSizerAndFit; 10 pixels stay free on both sides.
  Move(area.GetRight() - GetSize().x - 10, area.GetBottom() - GetSize().y - 10);
  close_timer_.StartOnce(SHOWN_MS);
}

}  // namespace mailvane::ui
