#ifndef QNT_NET_RFC_REPLY_H_
#define QNT_NET_RFC_REPLY_H_

#include <string>
#include <string_view>

#include "platform/owned_collection.h"
#include "platform/string_list.h"

// A numbered reply: a number, the number as text and zero or more text lines.
// A new reply has NumericCode 0, no lines and an empty TextCode. Copying a reply
// (construction or assignment) is CopyReply: all three values are taken over as
// they stand. Not thread-safe: one thread at a time, or read-only sharing once
// filled (the server's reply settings).
class TQnRFCReply {
 public:
  TQnRFCReply() = default;
  TQnRFCReply(const TQnRFCReply& other) = default;
  TQnRFCReply& operator=(const TQnRFCReply& other) = default;

  // The reply number; 0 or less means the reply has none. Setting a value above
  // 0 also sets TextCode to its decimal text; 0 or below leaves TextCode alone.
  int NumericCode() const { return numeric_code_; }
  void SetNumericCode(int value);

  // The text lines, without line ends, owned by the reply. SetText copies the
  // lines of `value` and never takes the list over.
  TStringList& Text() { return text_; }
  const TStringList& Text() const { return text_; }
  void SetText(const TStringList& value) { text_.Assign(value); }

  // The number as text; it never reaches the wire. Setting a non-empty text also
  // sets NumericCode to its integer value (0 when it is not an integer); an empty
  // text leaves NumericCode alone.
  const std::string& TextCode() const { return text_code_; }
  void SetTextCode(std::string_view value);

  // Stores `code` as NumericCode without touching TextCode, and replaces the lines
  // by `text` split at CR LF, CR or LF.
  void SetCodeAndText(int code, std::string_view text);

  // NumericCode 0, no lines, empty TextCode.
  void ResetReply();

  // Whether there is anything to send: a code above 0 or at least one line.
  bool HasContent() const;

  // The form the reply takes on the wire:
  // - code 0 or below: every line followed by CR LF (nothing without lines);
  // - code above 0, no lines: the code, a blank and CR LF ("250 \r\n");
  // - code above 0 with lines: per line the code, "-" (a blank on the last line),
  //   the line and CR LF. Lines go out as they stand.
  std::string WireText() const;

  // Replaces the reply by the received lines: the code from the first four
  // characters of the first line (trimmed, a fourth "-" dropped) through
  // SetTextCode, and every line from its fifth character on as a text line.
  void ParseLines(const TStringList& lines);

  // Resets `destination` and gives it this reply's code, lines and TextCode,
  // stored directly (no setter side effects).
  void CopyReply(TQnRFCReply& destination) const;

 private:
  int numeric_code_ = 0;
  TStringList text_;
  std::string text_code_;
};

// The table from which a reply without text takes a default text by its number.
// Filled before the server listens and only read afterwards.
class TQnRFCReplies : public TOwnedCollection<TQnRFCReply> {
 public:
  // Appends a new, empty reply and returns it.
  TQnRFCReply& Add();

  // The first reply, in collection order, whose NumericCode equals `code`, or
  // nullptr.
  virtual TQnRFCReply* FindByCode(int code) const;

  // When `reply` has no lines and FindByCode(reply.NumericCode()) finds a reply,
  // copies that reply's lines into it; otherwise changes nothing.
  void FillText(TQnRFCReply& reply) const;
};

#endif  // QNT_NET_RFC_REPLY_H_
