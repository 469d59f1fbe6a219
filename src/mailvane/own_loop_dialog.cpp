#include "own_loop_dialog.hpp"

#include <utility>

namespace mailvane::ui {

int OwnLoopDialog::ShowModal() {
  Show();
  Raise();
  wxGUIEventLoop loop;
  loop_ = &loop;
  loop.Run();
  loop_ = nullptr;
  Hide();
  return GetReturnCode();
}

void OwnLoopDialog::EndModal(int result) {
  SetReturnCode(result);
  // No longer modal before it hides: wxDialog's Show(false) ends a modal dialog's loop itself,
  // and would come back here.
  wxGUIEventLoop* const loop = std::exchange(loop_, nullptr);
  Hide();
  if (loop) loop->ScheduleExit(result);
}

}  // namespace mailvane::ui
