// A dialog that the user finishes before going on in it, as a modal one, but that leaves the
// program's other windows usable: the tray menu above all, so that Exit, Stop and Start work
// while it is open.
#pragma once

#include <wx/dialog.h>
#include <wx/evtloop.h>

namespace mailvane::ui {

// ShowModal runs the dialog in an event loop of its own, as wxDialog's does, but without
// disabling every other top-level window: on GTK a modal loop disables the tray icon's hidden
// window too, and the tray menu's choices are then dropped. EndModal, IsModal and the dialog's
// own buttons, Escape and close box work as for a modal dialog.
class OwnLoopDialog : public wxDialog {
 public:
  using wxDialog::wxDialog;

  int ShowModal() override;
  void EndModal(int result) override;
  bool IsModal() const override { return loop_ != nullptr; }

 private:
  wxGUIEventLoop* loop_ = nullptr;  // set only while ShowModal runs it
};

}  // namespace mailvane::ui
