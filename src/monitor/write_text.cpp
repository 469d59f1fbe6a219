#include "write_text.hpp"

#include <wx/strconv.h>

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
  // Held while the control changes, so a writer waits for at most one flush.
  std::lock_guard hold(buff_->lock);
  auto& pieces = buff_->pieces;
  for (auto run = pieces.begin(); run != pieces.end();) {
    const bool lit = highlighted(*run);
    std::string text;
    auto end = run;
    for (; end != pieces.end() && highlighted(*end) == lit; ++end) text += *end;
    logger_.SetDefaultStyle(lit ? attr2_ : attr1_);
    logger_.AppendText(log_text(text));
    run = end;
  }
  pieces.clear();
}

}  // namespace mailvane::ui
