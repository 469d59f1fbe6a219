#include "write_text.hpp"

#include <wx/strconv.h>

#include <utility>

namespace mailvane::ui {
namespace {

// A colour run that is not valid UTF-8 (an error text from a peer, say) still shows, read as
// Latin-1, instead of vanishing from the log.
wxString log_text(const std::string& bytes) {
  wxString text = wxString::FromUTF8(bytes.data(), bytes.size());
  if (text.empty() && !bytes.empty()) text = wxString(bytes.data(), wxConvISO8859_1, bytes.size());
  return text;
}

}  // namespace

bool highlighted(std::string_view piece) {
  return piece.starts_with("<<");
}

void WriteText::Buffer::append(std::string_view piece) {
  std::lock_guard hold(lock);
  pieces.emplace_back(piece);
}

WriteText::WriteText(wxTextCtrl& logger)
    : logger_(logger),
      buff_(std::make_shared<Buffer>()),
      attr1_(logger.GetForegroundColour()),
      attr2_(HIGHLIGHT_COLOUR) {}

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
  std::vector<std::string> pieces;
  {
    std::lock_guard hold(buff_->lock);
    pieces.swap(buff_->pieces);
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
}

}  // namespace mailvane::ui
