/*
 * Keeps a reply's number, text lines and textual code, and converts them to wire lines and back.
 * SetNumericCode and SetTextCode can update each other's field, while SetCodeAndText and CopyReply
 * store directly. FillText gives a reply without lines the text of the entry that FindByCode finds
 * in the collection.
 */
#include "net/rfc_reply.h"

#include <memory>

#include "platform/text.h"

void TQnRFCReply::SetNumericCode(int value) {
  numeric_code_ = value;
  if (value > 0) text_code_ = std::to_string(value);
}

void TQnRFCReply::SetTextCode(std::string_view value) {
  text_code_ = value;
  if (!value.empty()) numeric_code_ = StrToIntDef(value, 0);
}

void TQnRFCReply::SetCodeAndText(int code, std::string_view text) {
  numeric_code_ = code;
  text_.SetText(text);
}

void TQnRFCReply::ResetReply() {
  numeric_code_ = 0;
  text_.Clear();
  text_code_.clear();
}

bool TQnRFCReply::HasContent() const { return numeric_code_ > 0 || !text_.IsEmpty(); }

std::string TQnRFCReply::WireText() const {
  if (numeric_code_ <= 0) return text_.Text();
  const std::string code = std::to_string(numeric_code_);
  // Every reply line carries the separator, also one without text: clients
  // wait for the blank after the code before they take the reply as complete.
  if (text_.IsEmpty()) return code + " \r\n";
  std::string result;
  const int last = text_.Count() - 1;
  for (int i = 0; i <= last; ++i) {
    result += code;
    // The blank marks the last line: code 250 with the lines "a" and "b" gives "250-a\r\n250
    // b\r\n".
    result += i == last ? ' ' : '-';
    result += text_[i];
    result += "\r\n";
  }
  return result;
}

void TQnRFCReply::ParseLines(const TStringList& lines) {
  ResetReply();
  if (lines.IsEmpty()) return;
  // The fourth character is the separator: "250-Hi" gives "250-", which loses its dash below, and
  // "250 Hi" is trimmed to "250".
  std::string code = Trim(std::string_view(lines[0]).substr(0, 4));
  if (code.size() == 4 && code[3] == '-') code.pop_back();
  SetTextCode(code);
  for (const TStringList::Line& line : lines) {
    // A line of four characters or fewer still adds an empty one, so the line count is kept.
    text_.Add(line.text.size() > 4 ? line.text.substr(4) : std::string());
  }
}

void TQnRFCReply::CopyReply(TQnRFCReply& destination) const {
  // Without this check, ResetReply would wipe a reply copied onto itself before it is read.
  if (&destination == this) return;
  destination.ResetReply();
  destination.numeric_code_ = numeric_code_;
  destination.text_.Assign(text_);
  destination.text_code_ = text_code_;
}

TQnRFCReply& TQnRFCReplies::Add() { return Append(std::make_unique<TQnRFCReply>()); }

TQnRFCReply* TQnRFCReplies::FindByCode(int code) const {
  for (const std::unique_ptr<TQnRFCReply>& reply : *this) {
    if (reply->NumericCode() == code) return reply.get();
  }
  return nullptr;
}

void TQnRFCReplies::FillText(TQnRFCReply& reply) const {
  if (!reply.Text().IsEmpty()) return;
  if (const TQnRFCReply* found = FindByCode(reply.NumericCode())) reply.SetText(found->Text());
}
