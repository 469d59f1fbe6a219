// A real tray controller for GUI tests: its own store folder with a settings file that says
// what the test needs, the engine on its worker thread, and the menu's items chosen as a user
// would.
#pragma once

#include <wx/frame.h>

#include <functional>
#include <memory>
#include <string>

#include "main_menu.hpp"
#include "monitor.hpp"
#include "test_ca.hpp"

struct TrayConfig {
  bool start_init = false;
  int pop_port = 0;  // 0: a free port
  int smtp_port = 0;
  std::string client_config;  // empty: the built-in one
};

class Tray {
 public:
  explicit Tray(TrayConfig config = {});
  ~Tray();

  // What choosing the menu item `id` does.
  void choose(int id);
  // Opens the monitor from the menu and runs `script` inside its modal loop; the window is closed
  // with its Close button afterwards unless the script has closed it. False when the menu opened
  // no monitor.
  bool with_monitor(const std::function<void(mailvane::ui::Monitor&)>& script);
  bool serving() const { return listening(pop_port) && listening(smtp_port) && listening(imap_port); }
  static bool listening(int port);

  TempDir store;
  int pop_port;
  int smtp_port;
  int imap_port;
  wxFrame* frame;
  std::unique_ptr<mailvane::ui::MainMenu> menu;
};

// Clicks the button `id` of `window` as a user would; false when it is missing or disabled.
bool press(wxWindow& window, wxWindowID id);
