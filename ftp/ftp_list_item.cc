#include "ftp/ftp_list_item.h"

#include <algorithm>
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

// The fields of a listing line, each as printf would write it, straight into
// the line: a listing of thousands of entries is written line by line, and
// printf's format parsing, then the copies and allocations of each field, were
// most of the time spent on each line. A TLineWriter reserves room at the end
// of a string for a line of at most a known length, and cuts the string back
// to what was written when done.
class TLineWriter {
 public:
  TLineWriter(std::string& line, size_t most) : line_(line) {
    const size_t start = line_.size();
    line_.resize(start + most);
    at_ = line_.data() + start;
  }
  ~TLineWriter() { line_.resize(static_cast<size_t>(at_ - line_.data())); }
  TLineWriter(const TLineWriter&) = delete;
  TLineWriter& operator=(const TLineWriter&) = delete;

  void Put(char c) { *at_++ = c; }
  void Put(std::string_view text) {
    text.copy(at_, text.size());
    at_ += text.size();
  }
  // "%*s": `text` right-aligned in `width`.
  void PutRight(std::string_view text, size_t width) {
    for (size_t i = text.size(); i < width; ++i) *at_++ = ' ';
    Put(text);
  }
  // "%0*d": `value` in decimal, zero-padded to `width`.
  void PutZeroPadded(int value, size_t width) {
    char digits[16];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    std::string_view text(digits, static_cast<size_t>(end - digits));
    if (value < 0) {
      Put('-');
      text.remove_prefix(1);
      if (width > 0) --width;
    }
    for (size_t i = text.size(); i < width; ++i) *at_++ = '0';
    Put(text);
  }
  // "%*lld": `value` in decimal, right-aligned in `width`.
  void PutNumberRight(long long value, size_t width) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    PutRight(std::string_view(digits, static_cast<size_t>(end - digits)), width);
  }

 private:
  std::string& line_;
  char* at_;
};

// Room for a field of `text` at least `width` wide.
size_t Room(std::string_view text, size_t width) { return std::max(text.size(), width); }

// Room for a line's numbers and fixed texts, whatever the values of the
// numbers: five date fields of up to 11 characters and a size of up to 20.
constexpr size_t kFixedRoom = 96;

void AppendDosLine(const TQnFTPListItem& entry, std::string& line) {
  const DateParts d = Decode(entry.EntryTime);
  const int hour12 = d.hour % 12 == 0 ? 12 : d.hour % 12;
  TLineWriter out(line, kFixedRoom + entry.EntryName.size());
  out.PutZeroPadded(d.month, 2);
  out.Put('-');
  out.PutZeroPadded(d.day, 2);
  out.Put('-');
  out.PutZeroPadded(d.year % 100, 2);
  out.Put("  ");
  out.PutZeroPadded(hour12, 2);
  out.Put(':');
  out.PutZeroPadded(d.minute, 2);
  out.Put(d.hour < 12 ? "a " : "p ");
  if (entry.EntryKind == ekDirectory) {
    out.Put("      <DIR>         ");
  } else {
    out.PutNumberRight(entry.EntrySize, 20);
  }
  out.Put("  ");
  out.Put(entry.EntryName);
}

void AppendUnixLine(TQnFTPListItem& entry, int current_year, bool aligned_year,
                    std::string& line) {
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
  TLineWriter out(line, kFixedRoom + Room(entry.OwnerRights, 3) + Room(entry.GroupRights, 3) +
                            Room(entry.OtherRights, 3) + Room(entry.OwnerLabel, 8) +
                            Room(entry.GroupLabel, 8) + entry.EntryName.size());
  out.Put(kind);
  out.PutRight(entry.OwnerRights, 3);
  out.PutRight(entry.GroupRights, 3);
  out.PutRight(entry.OtherRights, 3);
  out.Put("   1 ");
  out.PutRight(entry.OwnerLabel, 8);
  out.Put(' ');
  out.PutRight(entry.GroupLabel, 8);
  out.Put(' ');
  out.PutNumberRight(entry.EntrySize, 8);
  out.Put(' ');
  out.Put(kMonthNames[d.month - 1]);
  out.Put(' ');
  out.PutZeroPadded(d.day, 2);
  out.Put(' ');
  if (this_year) {
    out.PutZeroPadded(d.hour, 2);
    out.Put(':');
    out.PutZeroPadded(d.minute, 2);
    out.Put(' ');
  } else if (aligned_year) {
    out.Put(' ');
    out.PutZeroPadded(d.year, 4);
    out.Put(' ');
  } else {
    out.PutZeroPadded(d.year, 4);
    out.Put("  ");
  }
  out.Put(entry.EntryName);
}

}  // namespace

TQnFTPListItems::TQnFTPListItems() : Clock([] { return Now(); }) {}

int TQnFTPListItems::CurrentYear() const {
  if (current_year_ < 0) current_year_ = Decode(Clock ? Clock() : Now()).year % 100;
  return current_year_;
}

TQnFTPListItem& TQnFTPListItems::Add() { return Append(std::make_unique<TQnFTPListItem>()); }

std::string TQnFTPListItems::ListLine(TQnFTPListItem& entry) const {
  std::string line;
  AppendListLine(entry, line);
  return line;
}

void TQnFTPListItems::AppendListLine(TQnFTPListItem& entry, std::string& line) const {
  switch (list_style_) {
    case lsRaw:
      line += entry.LineText;
      return;
    case lsNamesOnly:
      line += entry.EntryName;
      return;
    case lsDos:
      AppendDosLine(entry, line);
      return;
    case lsUnix:
    case lsVax:
      AppendUnixLine(entry, CurrentYear(), aligned_year_, line);
      return;
    case lsCustom: {
      std::string text;
      if (CustomLineHook) CustomLineHook(entry, text);
      line += text;
      return;
    }
    case lsUnknown:
      return;
  }
}
