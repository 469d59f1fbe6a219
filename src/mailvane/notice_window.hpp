// A small window that shows one error to the user without blocking anything, for desktops
// without a notification service. It closes by itself after a while.
#pragma once

#include <wx/frame.h>
#include <wx/timer.h>

namespace mailvane::ui {

class NoticeWindow : public wxFrame {
 public:
  static constexpr int SHOWN_MS = 15000;

  NoticeWindow(const wxIcon& icon, const wxString& text);

 private:
  wxTimer close_timer_{this};
};

}  // namespace mailvane::ui
