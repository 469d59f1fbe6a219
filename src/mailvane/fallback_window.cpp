#include "fallback_window.hpp"

#include <wx/button.h>
#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "main_menu.hpp"

namespace mailvane::ui {

FallbackWindow::FallbackWindow(MainMenu& owner)
    : wxFrame(nullptr, wxID_ANY, MY_APP_NAME, wxDefaultPosition, wxDefaultSize,
              wxDEFAULT_FRAME_STYLE & ~(wxMAXIMIZE_BOX | wxRESIZE_BORDER)) {
  SetIcon(owner.icon);
  auto* sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(new wxStaticText(this, wxID_ANY,
                              _("This desktop shows no tray icons: Mailvane's menu is here.")),
             0, wxALL, 10);
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  // A button for every item the menu may have; update() shows those it has now.
  for (const MenuEntry& entry : menu_entries(owner.monitor_menu, owner.start_check, true)) {
    if (entry.kind == wxITEM_SEPARATOR) continue;
    auto* button = new wxButton(this, entry.id, wxGetTranslation(entry.text));
    buttons_[entry.id] = button;
    row->Add(button, 0, wxLEFT | wxBOTTOM, 5);
  }
  sizer->Add(row, 0, wxRIGHT | wxLEFT, 5);
  SetSizerAndFit(sizer);
  Centre();

  Bind(wxEVT_BUTTON, &MainMenu::on_settings, &owner, wxID_SETUP);
  Bind(wxEVT_BUTTON, &MainMenu::on_monitor, &owner, wxID_INFO);
  Bind(wxEVT_BUTTON, &MainMenu::on_start, &owner, wxID_EXECUTE);
  Bind(wxEVT_BUTTON, &MainMenu::on_stop, &owner, wxID_STOP);
  Bind(wxEVT_BUTTON, &MainMenu::on_about, &owner, wxID_ABOUT);
  Bind(wxEVT_BUTTON, &MainMenu::on_exit, &owner, wxID_EXIT);
  Bind(wxEVT_BUTTON, &MainMenu::on_sign_in_again, &owner, ID_SIGN_IN_AGAIN);
  // Closing the window must not leave the program unreachable: it only goes to the task bar.
  Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent& event) {
    if (event.CanVeto()) {
      event.Veto();
      Iconize(true);
    } else {
      Destroy();
    }
  });
  update(owner.monitor_menu, owner.start_check, owner.sign_in_needed());
}

void FallbackWindow::update(bool monitor_menu, bool start_check, bool sign_in_needed) {
  for (auto& [id, button] : buttons_) button->Hide();
  for (const MenuEntry& entry : menu_entries(monitor_menu, start_check, sign_in_needed)) {
    if (auto it = buttons_.find(entry.id); it != buttons_.end()) {
      it->second->Show();
      it->second->Enable(entry.enabled);
    }
  }
  // The window takes the size of the buttons it shows: "Sign in again" comes and goes.
  Fit();
}

}  // namespace mailvane::ui
