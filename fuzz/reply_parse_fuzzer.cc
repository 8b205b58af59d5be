// Parses hostile reply lines and checks that parsing and the wire form agree:
// whatever a reply holds, its wire text parses back to the same code and lines.
//
// Input: the received text, split into lines at CR LF, CR or LF.

#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "net/rfc_reply.h"
#include "platform/string_list.h"
#include "platform/text.h"
#include "stack/text_helpers.h"

namespace {

// The lines a peer would receive for `wire`.
TStringList WireLines(const std::string& wire) {
  TStringList lines;
  SplitIntoLines(wire.data(), static_cast<int64_t>(wire.size()), lines);
  return lines;
}

void CheckParsed(const TStringList& received, const TQnRFCReply& reply) {
  if (received.IsEmpty()) {
    QN_FUZZ_CHECK(!reply.HasContent() && reply.TextCode().empty(), "empty input left content");
    return;
  }
  QN_FUZZ_CHECK(reply.Text().Count() == received.Count(), "%d lines became %d", received.Count(),
                reply.Text().Count());
  for (int i = 0; i < received.Count(); ++i) {
    const std::string& line = received[i];
    const std::string want = line.size() > 4 ? line.substr(4) : std::string();
    QN_FUZZ_CHECK(reply.Text()[i] == want, "line %d: '%s' kept as '%s'", i, line.c_str(),
                  reply.Text()[i].c_str());
  }
  QN_FUZZ_CHECK(reply.TextCode().size() <= 4, "text code '%s'", reply.TextCode().c_str());
  if (!reply.TextCode().empty()) {
    QN_FUZZ_CHECK(reply.NumericCode() == StrToIntDef(reply.TextCode(), 0),
                  "code %d for text code '%s'", reply.NumericCode(), reply.TextCode().c_str());
  }
}

// A reply with a three-digit code survives its own wire form.
void CheckRoundTrip(const TQnRFCReply& reply) {
  const std::string wire = reply.WireText();
  if (!reply.HasContent()) {
    QN_FUZZ_CHECK(wire.empty(), "a reply without content sends '%s'", wire.c_str());
    return;
  }
  QN_FUZZ_CHECK(wire.size() >= 2 && wire.compare(wire.size() - 2, 2, "\r\n") == 0,
                "wire text does not end in CR LF");
  const TStringList sent = WireLines(wire);
  const int code = reply.NumericCode();
  const int lines = reply.Text().Count();
  QN_FUZZ_CHECK(sent.Count() == (lines == 0 ? 1 : lines), "%d lines went out as %d", lines,
                sent.Count());
  if (code < 100 || code > 999) return;

  const std::string prefix = std::to_string(code);
  for (int i = 0; i < sent.Count(); ++i) {
    const char separator = i + 1 == sent.Count() ? ' ' : '-';
    QN_FUZZ_CHECK(sent[i].rfind(prefix + separator, 0) == 0, "wire line %d is '%s'", i,
                  sent[i].c_str());
  }
  TQnRFCReply parsed;
  parsed.ParseLines(sent);
  QN_FUZZ_CHECK(parsed.NumericCode() == code, "code %d came back as %d", code,
                parsed.NumericCode());
  const int want_lines = lines == 0 ? 1 : lines;  // "250 " carries one empty line
  QN_FUZZ_CHECK(parsed.Text().Count() == want_lines, "%d lines came back as %d", want_lines,
                parsed.Text().Count());
  for (int i = 0; i < lines; ++i) {
    QN_FUZZ_CHECK(parsed.Text()[i] == reply.Text()[i], "line %d: '%s' came back as '%s'", i,
                  reply.Text()[i].c_str(), parsed.Text()[i].c_str());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = FuzzText(data, size);
  TStringList received;
  received.SetText(input);

  TQnRFCReply reply;
  reply.ParseLines(received);
  CheckParsed(received, reply);
  CheckRoundTrip(reply);

  // The same text as a reply the server builds itself: code and one message.
  if (input.size() >= 3) {
    TQnRFCReply built;
    built.SetCodeAndText(100 + (data[0] * 256 + data[1]) % 900, input.substr(2));
    CheckRoundTrip(built);
  }
  return 0;
}
