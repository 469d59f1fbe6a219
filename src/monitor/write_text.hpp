// The log sink of the monitor window: any thread writes pieces of output into it, and the GUI
// thread moves them into the log control at every timer tick.
#pragma once

#include <wx/colour.h>
#include <wx/textctrl.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vaneproxy/log/output.hpp"

namespace mailvane::ui {

// The colour of the lines that travel to the mail client.
inline const wxColour HIGHLIGHT_COLOUR(204, 0, 204);

// Whether a piece of output is shown in HIGHLIGHT_COLOUR: it begins with "<<".
bool highlighted(std::string_view piece);

class WriteText {
 public:
  // Reads the control's text colour once, for the plain pieces.
  explicit WriteText(wxTextCtrl& logger);
  WriteText(const WriteText&) = delete;
  WriteText& operator=(const WriteText&) = delete;

  // Keeps one piece for the next flush. Any thread; never touches the control.
  void write(std::string_view piece);
  // Moves every waiting piece into the control: one append, and the highlight colour set over
  // each highlighted colour run. GUI thread only.
  void flush();
  // An output target that writes into this sink. It shares the buffer, so a writer that took
  // the target just before the sink went away still has somewhere valid to write.
  std::shared_ptr<const vaneproxy::OutputTarget> output_target() const;

 private:
  struct Buffer {
    std::mutex lock;
    std::vector<std::string> pieces;  // in the order written
    void append(std::string_view piece);
  };

  wxTextCtrl& logger_;
  const std::shared_ptr<Buffer> buff_;
  const wxTextAttr attr1_;  // plain
  const wxTextAttr attr2_;  // highlighted
};

}  // namespace mailvane::ui
