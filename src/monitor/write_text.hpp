// The log sink of the monitor window: any thread writes pieces of output into it, and the GUI
// thread moves them into the log control at every timer tick.
#pragma once

#include <wx/colour.h>
#include <wx/textctrl.h>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "vaneproxy/log/output.hpp"

namespace mailvane::ui {

// The colour of the lines that travel to the mail client on a light background, and on a dark
// one (a dark theme), where the first would be hard to read.
inline const wxColour HIGHLIGHT_COLOUR(204, 0, 204);
inline const wxColour HIGHLIGHT_COLOUR_ON_DARK(255, 128, 255);

// The highlight colour that reads well on `background`.
wxColour highlight_colour(const wxColour& background);

// Whether a piece of output is shown in HIGHLIGHT_COLOUR: it begins with "<<".
bool highlighted(std::string_view piece);

// How much of the log is kept: the newest `lines` lines, and of them no more than `chars`
// characters, because a single protocol line can be hundreds of kilobytes long.
struct LogBound {
  std::size_t lines;
  std::size_t chars;
};

// Enough for the whole of a session's commands and the last few hundred kilobytes of a message;
// a retrieved 20 MB message kept whole made the window cost hundreds of megabytes.
inline constexpr std::size_t MONITOR_LINE_LIMIT = 10'000;
inline constexpr std::size_t MONITOR_CHAR_LIMIT = 2'000'000;

class WriteText {
 public:
  // Reads the control's text colour once, for the plain pieces.
  explicit WriteText(wxTextCtrl& logger, LogBound bound = {MONITOR_LINE_LIMIT, MONITOR_CHAR_LIMIT});
  WriteText(const WriteText&) = delete;
  WriteText& operator=(const WriteText&) = delete;

  // Keeps one piece for the next flush. Any thread; never touches the control. Past the bound
  // the oldest waiting lines are dropped, and the next flush says how many.
  void write(std::string_view piece);
  // Moves every waiting piece into the control: one append, and the highlight colour set over
  // each highlighted colour run; then, once the control holds a tenth more than the bound, one
  // removal of its oldest lines back to the bound. GUI thread only.
  void flush();
  // An output target that writes into this sink. It shares the buffer, so a writer that took
  // the target just before the sink went away still has somewhere valid to write.
  std::shared_ptr<const vaneproxy::OutputTarget> output_target() const;

 private:
  struct Buffer {
    explicit Buffer(LogBound bound) : bound(bound) {}
    void append(std::string_view piece);

    const LogBound bound;
    std::mutex lock;
    std::deque<std::string> pieces;  // in the order written
    std::size_t lines = 0;           // line ends in `pieces`
    std::size_t bytes = 0;           // bytes in `pieces`
    std::size_t skipped = 0;         // line ends dropped since the last flush
  };

  void trim();

  wxTextCtrl& logger_;
  const LogBound bound_;
  const std::shared_ptr<Buffer> buff_;
  const wxTextAttr attr1_;  // plain
  const wxTextAttr attr2_;  // highlighted
};

}  // namespace mailvane::ui
