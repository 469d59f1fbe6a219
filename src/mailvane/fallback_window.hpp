// The program's own small window for a desktop that shows no tray icons: the menu's actions as
// buttons, so that the program never runs with no way to reach it.
#pragma once

#include <wx/frame.h>

#include <map>

namespace mailvane::ui {

class MainMenu;

class FallbackWindow : public wxFrame {
 public:
  explicit FallbackWindow(MainMenu& owner);
  // Shows and enables the buttons as the menu would its items.
  void update(bool monitor_menu, bool start_check, bool sign_in_needed);

 private:
  std::map<int, wxWindow*> buttons_;
};

}  // namespace mailvane::ui
