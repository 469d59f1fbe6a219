#include "write_text.hpp"

#include <wx/strconv.h>
#include <wx/translation.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace mailvane::ui {
namespace {

// A colour run that is not valid UTF-8 (an error text from a peer, say) still shows, read as
// Latin-1, instead of vanishing from the log.
wxString log_text(const std::string& bytes) {
  wxString text = wxString::FromUTF8(bytes.data(), bytes.size());
  if (text.empty() && !bytes.empty()) text = wxString(bytes.data(), wxConvISO8859_1, bytes.size());
  return text;
}

std::size_t line_ends(std::string_view piece) {
  return static_cast<std::size_t>(std::ranges::count(piece, '\n'));
}

// Lines go only once a tenth more than the bound has come, so that a busy log pays for one
// removal per thousand lines instead of one per line.
constexpr std::size_t with_slack(std::size_t limit) {
  return limit + limit / 10;
}

}  // namespace

bool highlighted(std::string_view piece) {
  return piece.starts_with("<<");
}

void WriteText::Buffer::append(std::string_view piece) {
  std::lock_guard hold(lock);
  pieces.emplace_back(piece);
  lines += line_ends(piece);
  bytes += piece.size();
  if (lines <= with_slack(bound.lines) && bytes <= with_slack(bound.chars)) return;
  // A writer that outpaces the window (a message relayed at tens of megabytes a second while a
  // tick waits) would heap up lines that the control pushes out again at once. Whole lines go,
  // the oldest first, back to the bound.
  bool at_line_start = false;
  while (!pieces.empty() && (lines > bound.lines || bytes > bound.chars || !at_line_start)) {
    const std::string& oldest = pieces.front();
    const std::size_t ends = line_ends(oldest);
    lines -= ends;
    skipped += ends;
    bytes -= oldest.size();
    at_line_start = oldest.ends_with('\n');
    pieces.pop_front();
  }
}

wxColour highlight_colour(const wxColour& background) {
  // Perceived brightness (ITU-R BT.601 weights), 0 to 255.
  const double brightness = 0.299 * background.Red() + 0.587 * background.Green() + 0.114 * background.Blue();
  return brightness < 128 ? HIGHLIGHT_COLOUR_ON_DARK : HIGHLIGHT_COLOUR;
}

WriteText::WriteText(wxTextCtrl& logger, LogBound bound)
    : logger_(logger),
      bound_(bound),
      buff_(std::make_shared<Buffer>(bound)),
      attr1_(logger.GetForegroundColour()),
      attr2_(highlight_colour(logger.GetBackgroundColour())) {}

void WriteText::write(std::string_view piece) {
  buff_->append(piece);
}

std::shared_ptr<const vaneproxy::OutputTarget> WriteText::output_target() const {
  return std::make_shared<const vaneproxy::OutputTarget>(
      [buffer = buff_](std::string_view piece) { buffer->append(piece); });
}

void WriteText::flush() {
  // The pieces leave the buffer at once: writers, the proxy's thread among them, never wait
  // for the control.
  std::deque<std::string> pieces;
  std::size_t skipped = 0;
  {
    std::lock_guard hold(buff_->lock);
    pieces.swap(buff_->pieces);
    std::swap(skipped, buff_->skipped);
    buff_->lines = 0;
    buff_->bytes = 0;
  }
  if (skipped > 0) {
    // The lines that went may have taken the end of the line the control shows last with them.
    const long end = logger_.GetLastPosition();
    std::string note = end > 0 && logger_.GetRange(end - 1, end) != "\n" ? "\n" : "";
    note += wxString::Format(
                wxPLURAL("(%lu line skipped: the log came faster than this window could show it)",
                         "(%lu lines skipped: the log came faster than this window could show it)", skipped),
                static_cast<unsigned long>(skipped))
                .utf8_string();
    note += '\n';
    pieces.push_front(std::move(note));
  }
  if (pieces.empty()) return;

  // One append for the whole tick, then the highlight colour over its runs: every append
  // makes the control scroll and lay out, which a busy log cannot afford per colour run.
  wxString text;
  std::vector<std::pair<long, long>> lit_runs;  // character ranges in `text`
  for (auto run = pieces.begin(); run != pieces.end();) {
    const bool lit = highlighted(*run);
    std::string bytes;
    auto end = run;
    // A line end on its own stays with the line before it: its colour cannot be seen, and a
    // retrieved message then makes one run a tick instead of two a line.
    for (; end != pieces.end() && (highlighted(*end) == lit || *end == "\n"); ++end) bytes += *end;
    const long from = text.length();
    text += log_text(bytes);
    if (lit) lit_runs.emplace_back(from, text.length());
    run = end;
  }
  const long base = logger_.GetLastPosition();
  logger_.SetDefaultStyle(attr1_);
  logger_.AppendText(text);
  for (auto [from, to] : lit_runs) logger_.SetStyle(base + from, base + to, attr2_);
  trim();
}

void WriteText::trim() {
  // The control's own count of lines and characters, so that Clear needs no bookkeeping here.
  // Its last line is the one after its last line end.
  const long ends = logger_.GetNumberOfLines() - 1;
  const long chars = logger_.GetLastPosition();
  const auto max_lines = static_cast<long>(bound_.lines);
  const auto max_chars = static_cast<long>(bound_.chars);
  if (ends <= static_cast<long>(with_slack(bound_.lines)) &&
      chars <= static_cast<long>(with_slack(bound_.chars)))
    return;
  long cut = ends > max_lines ? logger_.XYToPosition(0, ends - max_lines) : 0;
  if (chars - cut > max_chars) {
    // Up to the start of the first line that leaves no more than the bound; the colours stay
    // with the characters that remain.
    long column = 0, line = 0;
    logger_.PositionToXY(chars - max_chars, &column, &line);
    const long next = column == 0 ? chars - max_chars : logger_.XYToPosition(0, line + 1);
    cut = next < 0 ? chars : next;  // the last line alone is longer than the bound
  }
  logger_.Remove(0, cut);
}

}  // namespace mailvane::ui
