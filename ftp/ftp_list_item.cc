#include "ftp/ftp_list_item.h"

#include <charconv>
#include <memory>
#include <string_view>

#include "stack/text_helpers.h"

namespace {

struct DateParts {
  int year, month, day, hour, minute;
};

DateParts Decode(TDateTime value) {
  int year, month, day, hour, minute, second, millisecond;
  DecodeDateTime(value, year, month, day, hour, minute, second, millisecond);
  return {year, month, day, hour, minute};
}

// The fields of a listing line, each as printf would write it: a listing of
// thousands of entries is written line by line, and printf's format parsing
// was most of the time spent on each line.

// "%*s": `text` right-aligned in `width`.
void AppendRight(std::string& line, std::string_view text, size_t width) {
  if (text.size() < width) line.append(width - text.size(), ' ');
  line += text;
}

// "%0*d", "%0*lld": `value` in decimal, zero-padded to `width`.
void AppendZeroPadded(std::string& line, long long value, size_t width) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  std::string_view text(digits, static_cast<size_t>(end - digits));
  if (value < 0) {
    line += '-';
    text.remove_prefix(1);
    if (width > 0) --width;
  }
  if (text.size() < width) line.append(width - text.size(), '0');
  line += text;
}

// "%*lld": `value` in decimal, right-aligned in `width`.
void AppendNumberRight(std::string& line, long long value, size_t width) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  AppendRight(line, std::string_view(digits, static_cast<size_t>(end - digits)), width);
}

std::string DosLine(const TQnFTPListItem& entry) {
  const DateParts d = Decode(entry.EntryTime);
  const int hour12 = d.hour % 12 == 0 ? 12 : d.hour % 12;
  std::string line;
  line.reserve(40 + entry.EntryName.size());
  AppendZeroPadded(line, d.month, 2);
  line += '-';
  AppendZeroPadded(line, d.day, 2);
  line += '-';
  AppendZeroPadded(line, d.year % 100, 2);
  line += "  ";
  AppendZeroPadded(line, hour12, 2);
  line += ':';
  AppendZeroPadded(line, d.minute, 2);
  line += d.hour < 12 ? "a " : "p ";
  if (entry.EntryKind == ekDirectory) {
    line += "      <DIR>         ";
  } else {
    AppendNumberRight(line, entry.EntrySize, 20);
  }
  line += "  ";
  line += entry.EntryName;
  return line;
}

std::string UnixLine(TQnFTPListItem& entry, int current_year, bool aligned_year) {
  char kind = '-';
  if (entry.EntryKind == ekDirectory) {
    kind = 'd';
    entry.EntrySize = 512;
  } else if (entry.EntryKind == ekLink) {
    kind = 'l';
  }
  const DateParts d = Decode(entry.EntryTime);
  // Two-digit years on purpose: an entry from a century ago shows its time.
  const bool this_year = d.year % 100 == current_year;
  std::string line;
  line.reserve(64 + entry.EntryName.size());
  line += kind;
  AppendRight(line, entry.OwnerRights, 3);
  AppendRight(line, entry.GroupRights, 3);
  AppendRight(line, entry.OtherRights, 3);
  line += "   1 ";
  AppendRight(line, entry.OwnerLabel, 8);
  line += ' ';
  AppendRight(line, entry.GroupLabel, 8);
  line += ' ';
  AppendNumberRight(line, entry.EntrySize, 8);
  line += ' ';
  line += kMonthNames[d.month - 1];
  line += ' ';
  AppendZeroPadded(line, d.day, 2);
  line += ' ';
  if (this_year) {
    AppendZeroPadded(line, d.hour, 2);
    line += ':';
    AppendZeroPadded(line, d.minute, 2);
    line += ' ';
  } else if (aligned_year) {
    line += ' ';
    AppendZeroPadded(line, d.year, 4);
    line += ' ';
  } else {
    AppendZeroPadded(line, d.year, 4);
    line += "  ";
  }
  line += entry.EntryName;
  return line;
}

}  // namespace

TQnFTPListItems::TQnFTPListItems() : Clock([] { return Now(); }) {}

int TQnFTPListItems::CurrentYear() const {
  if (current_year_ < 0) current_year_ = Decode(Clock ? Clock() : Now()).year % 100;
  return current_year_;
}

TQnFTPListItem& TQnFTPListItems::Add() { return Append(std::make_unique<TQnFTPListItem>()); }

std::string TQnFTPListItems::ListLine(TQnFTPListItem& entry) const {
  switch (list_style_) {
    case lsRaw:
      return entry.LineText;
    case lsNamesOnly:
      return entry.EntryName;
    case lsDos:
      return DosLine(entry);
    case lsUnix:
    case lsVax:
      return UnixLine(entry, CurrentYear(), aligned_year_);
    case lsCustom: {
      std::string text;
      if (CustomLineHook) CustomLineHook(entry, text);
      return text;
    }
    case lsUnknown:
      break;
  }
  return std::string();
}
