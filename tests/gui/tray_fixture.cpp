/*
 * Builds a tray menu on a hidden frame from a settings file written just before it, and drives it
 * with synthetic wx events. The constructor settles the ports first because the file records them,
 * and the destructor shuts the menu down before it destroys the frame. with_monitor() queues its
 * script on the event loop, then opens the window through choose(), and press() supplies the click
 * that ends the modal loop.
 */
#include "tray_fixture.hpp"

#include <wx/app.h>
#include <wx/menu.h>

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>

#include "gui_support.hpp"
#include "line_client.hpp"

Tray::Tray(TrayConfig config) {
  pop_port = config.pop_port ? config.pop_port : free_port();
  smtp_port = config.smtp_port ? config.smtp_port : free_port();
  imap_port = free_port();
  nlohmann::ordered_json record{{"email", ""},
                                {"built_in", config.client_config.empty()},
                                {"path", config.client_config},
                                {"smtp", true},
                                {"smtp_port", smtp_port},
                                {"pop", true},
                                {"pop_port", pop_port},
                                {"imap", true},
                                {"imap_port", imap_port},
                                {"start_init", config.start_init},
                                {"to_cc_max", 10},
                                {"to_cc_exclude", ""},
                                {"send_delay", 5},
                                {"remove_header", false}};
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before MainMenu gets the folder.
  std::ofstream(store.path / mailvane::INI_FILE_NAME) << record.dump();
  frame = new wxFrame(nullptr, wxID_ANY, "hidden");
  menu = std::make_unique<mailvane::ui::MainMenu>(frame, store.path);
}

Tray::~Tray() {
  menu->shutdown();
  menu.reset();
  frame->Destroy();
  gui_test::pump_for(std::chrono::milliseconds(50));
}

void Tray::choose(int id) {
  wxCommandEvent event(wxEVT_MENU, id);
  // The popup is built but not shown; its handlers get the event directly, and the unique_ptr
  // deletes it afterwards.
  std::unique_ptr<wxMenu> popup(menu->CreatePopupMenu());
  popup->ProcessEvent(event);
}

bool Tray::with_monitor(const std::function<void(mailvane::ui::Monitor&)>& script) {
  bool ran = false;
  mailvane::ui::Monitor* monitor = nullptr;
  // Queued before the item is chosen: a modal window keeps choose() from returning until it
  // closes, so the script has to run from inside that loop.
  wxTheApp->CallAfter([&] {
    ran = true;
    for (wxWindow* window : wxTopLevelWindows)
      if (auto* open = dynamic_cast<mailvane::ui::Monitor*>(window); open && open->IsModal()) monitor = open;
    if (!monitor) return;
    script(*monitor);
    // Without this click a script that leaves the window open would keep choose() below from
    // returning.
    if (monitor->IsModal()) press(*monitor, wxID_CLOSE);
  });
  choose(wxID_INFO);
  // Without a modal loop the call has not run yet: it must not outlive this function.
  gui_test::pump_until([&] { return ran; }, std::chrono::seconds(1));
  return monitor != nullptr;
}

bool press(wxWindow& window, wxWindowID id) {
  wxWindow* button = window.FindWindow(id);
  if (!button || !button->IsEnabled()) return false;
  wxCommandEvent click(wxEVT_BUTTON, id);
  click.SetEventObject(button);
  button->ProcessWindowEvent(click);
  return true;
}

bool Tray::listening(int port) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  asio::error_code error;
  socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, error);
  return !error;
}
