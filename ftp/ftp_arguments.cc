/*
 * Takes FTP command text apart without trusting its form. ParseDecimalArgument does the number
 * reading for the whole file; ParseUnsignedField narrows it to unsigned text, and ParseOffset
 * narrows that to file offsets. The parsers that return bool work on locals and assign their
 * outputs only after the last check, so a refused argument leaves the caller's values alone. The
 * two Without functions cannot refuse: they only drop leading text.
 */
#include "ftp/ftp_arguments.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "stack/text_helpers.h"

namespace {

// Digits only: the general decimal reading also takes a sign.
bool ParseUnsignedField(std::string_view text, int64_t minimum, int64_t maximum, int64_t& value) {
  // Checking the first character is enough, since ParseDecimalArgument refuses a sign anywhere
  // later.
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  return ParseDecimalArgument(text, minimum, maximum, value);
}

}  // namespace

bool ParseDecimalArgument(std::string_view text, int64_t minimum, int64_t maximum, int64_t& value) {
  size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    i = 1;
  }
  // Refuses both the empty text and a sign with no digit after it.
  if (i == text.size()) return false;
  // Accumulated as a negative number, whose range also holds the most negative
  // value; any step that would overflow means the number is out of every range.
  int64_t result = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    // For "42" the result goes 0, -4, -42, and the sign is turned at the end.
    if (__builtin_mul_overflow(result, 10, &result) ||
        __builtin_sub_overflow(result, c - '0', &result)) {
      return false;
    }
  }
  // 9223372036854775808 fits as a negative number but has no positive counterpart, so without a
  // minus sign it is refused here.
  if (!negative && __builtin_sub_overflow(int64_t{0}, result, &result)) return false;
  if (result < minimum || result > maximum) return false;
  value = result;
  return true;
}

bool ParsePortArgument(std::string_view argument, std::string& host, int& port) {
  std::string rest(argument);
  std::string parsed_host;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) parsed_host += '.';
    parsed_host += CutToken(rest, ",");
  }
  const std::string high_text = CutToken(rest, ",");
  int64_t high = 0;
  int64_t low = 0;
  if (!ParseDecimalArgument(high_text, 0, 255, high) || !ParseDecimalArgument(rest, 0, 255, low)) {
    return false;
  }
  if (high == 0 && low == 0) return false;
  host = parsed_host;
  port = static_cast<int>(high * 256 + low);
  return true;
}

bool ParseNetworkProtocol(std::string_view text, int& protocol) {
  int64_t value = 0;
  // The length is limited as well as the value, so "000001" is refused although it equals 1.
  if (text.size() > 5 || !ParseUnsignedField(text, 0, 99999, value)) return false;
  protocol = static_cast<int>(value);
  return true;
}

bool ParseExtendedPortArgument(std::string_view argument, int& protocol, std::string& address,
                               int& port) {
  // Four delimiters are the least the form can hold; the length check also keeps size() - 2 below
  // from wrapping around.
  if (argument.size() < 4 || argument[0] < '!' || argument[0] > '~') return false;
  const char delimiter = argument[0];
  if (argument.back() != delimiter) return false;
  std::string_view fields[3];
  std::string_view rest = argument.substr(1, argument.size() - 2);
  for (int i = 0; i < 2; ++i) {
    const size_t end = rest.find(delimiter);
    if (end == std::string_view::npos) return false;
    fields[i] = rest.substr(0, end);
    rest.remove_prefix(end + 1);
  }
  if (rest.find(delimiter) != std::string_view::npos) return false;
  fields[2] = rest;
  int protocol_number = 0;
  int64_t port_number = 0;
  if (!ParseNetworkProtocol(fields[0], protocol_number) || fields[1].empty() ||
      !ParseUnsignedField(fields[2], 1, 65535, port_number)) {
    return false;
  }
  protocol = protocol_number;
  address = fields[1];
  port = static_cast<int>(port_number);
  return true;
}

std::string WithoutListOptions(std::string_view argument) {
  while (!argument.empty() && argument[0] == '-') {
    const size_t blank = argument.find(' ');
    if (blank == std::string_view::npos) return std::string();
    // The blank itself stays, and the loop below removes it with any that follow: "-la  -R /pub"
    // becomes "-R /pub", then "/pub".
    argument.remove_prefix(blank);
    while (!argument.empty() && argument[0] == ' ') argument.remove_prefix(1);
  }
  return std::string(argument);
}

std::string_view WithoutTelnetCommands(std::string_view line) {
  constexpr unsigned char kInterpretAsCommand = 255;
  constexpr unsigned char kFirstCommand = 240;
  constexpr unsigned char kDataMark = 242;
  constexpr unsigned char kFirstNegotiation = 251;  // WILL, WONT, DO, DONT
  size_t i = 0;
  while (i < line.size()) {
    // Plain char may be signed, and 255 would then compare as -1.
    const auto byte = static_cast<unsigned char>(line[i]);
    if (byte == kDataMark) {
      i += 1;
      continue;
    }
    if (byte != kInterpretAsCommand) break;
    // An IAC at the very end gets 0 as its next byte and is skipped alone.
    const auto next = i + 1 < line.size() ? static_cast<unsigned char>(line[i + 1]) : 0;
    if (next >= kFirstNegotiation && next != kInterpretAsCommand) {
      i += 3;
    } else if (next >= kFirstCommand) {
      i += 2;
    } else {
      i += 1;
    }
  }
  // A negotiation cut short can push i past the end, where substr would throw. The bytes 255 244
  // 242 before "ABOR" move i to 2, then 3.
  return line.substr(std::min(i, line.size()));
}

namespace {

// A file offset: decimal digits only, within int64_t.
bool ParseOffset(std::string_view text, int64_t& value) {
  return ParseUnsignedField(text, 0, INT64_MAX, value);
}

// Must accept the same characters as the find_last_of search in ParseChecksumArgument.
bool IsOffsetSeparator(char c) { return c == ' ' || c == ','; }

}  // namespace

bool ParseChecksumArgument(std::string_view argument, std::string& name, int64_t& start,
                           int64_t& end) {
  std::string file;
  std::vector<int64_t> offsets;
  if (!argument.empty() && argument[0] == '"') {
    size_t i = 1;
    for (;; ++i) {
      // The text ended before a closing quote.
      if (i >= argument.size()) return false;
      if (argument[i] != '"') {
        file += argument[i];
      } else if (i + 1 < argument.size() && argument[i + 1] == '"') {
        file += '"';
        ++i;
      } else {
        break;
      }
    }
    std::string_view rest = argument.substr(i + 1);
    while (!rest.empty()) {
      // Something must separate the closing quote from the first offset, so "a"5 is refused.
      if (!IsOffsetSeparator(rest[0])) return false;
      while (!rest.empty() && IsOffsetSeparator(rest[0])) rest.remove_prefix(1);
      if (rest.empty()) break;
      size_t length = 0;
      while (length < rest.size() && !IsOffsetSeparator(rest[length])) ++length;
      int64_t offset = 0;
      if (offsets.size() == 2 || !ParseOffset(rest.substr(0, length), offset)) return false;
      offsets.push_back(offset);
      rest.remove_prefix(length);
    }
  } else {
    // Offsets are taken from the end, as long as a name is left before them.
    std::string_view text = argument;
    while (offsets.size() < 2) {
      const size_t cut = text.find_last_of(" ,");
      int64_t offset = 0;
      // A last word that is not an offset belongs to the name, so "my file" stays whole.
      if (cut == std::string_view::npos || !ParseOffset(text.substr(cut + 1), offset)) break;
      std::string_view head = text.substr(0, cut);
      while (!head.empty() && IsOffsetSeparator(head.back())) head.remove_suffix(1);
      if (head.empty()) break;
      // Offsets are read right to left, so each goes in front. "a 1 5 9" yields 9, then 5, and
      // leaves "a 1" as the name.
      offsets.insert(offsets.begin(), offset);
      text = head;
    }
    file = std::string(text);
  }
  if (file.empty()) return false;
  int64_t first = 0;
  int64_t last = -1;
  if (offsets.size() == 1) last = offsets[0];
  if (offsets.size() == 2) {
    // Equal offsets pass and describe an empty range.
    if (offsets[0] > offsets[1]) return false;
    first = offsets[0];
    last = offsets[1];
  }
  name = std::move(file);
  start = first;
  end = last;
  return true;
}

bool ParseRangeArgument(std::string_view argument, int64_t& first, int64_t& last) {
  const size_t blank = argument.find(' ');
  if (blank == std::string_view::npos) return false;
  int64_t from = 0;
  int64_t to = 0;
  if (!ParseOffset(argument.substr(0, blank), from) ||
      !ParseOffset(argument.substr(blank + 1), to)) {
    return false;
  }
  // Has to come before the order check, which would refuse 1 0.
  if (from == 1 && to == 0) {
    first = 0;
    last = -1;
    return true;
  }
  if (from > to) return false;
  first = from;
  last = to;
  return true;
}
