#include "ftp/ftp_list_item.h"

#include <memory>

#include "platform/text.h"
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

std::string DosLine(const TQnFTPListItem& entry) {
  const DateParts d = Decode(entry.EntryTime);
  const int hour12 = d.hour % 12 == 0 ? 12 : d.hour % 12;
  const std::string date = StrFormat("%02d-%02d-%02d  %02d:%02d%s", d.month, d.day, d.year % 100,
                                     hour12, d.minute, d.hour < 12 ? "a" : "p");
  const std::string size = entry.EntryKind == ekDirectory
                               ? std::string("      <DIR>         ")
                               : StrFormat("%20lld", static_cast<long long>(entry.EntrySize));
  return date + " " + size + "  " + entry.EntryName;
}

std::string UnixLine(TQnFTPListItem& entry, int current_year) {
  const char* kind = "-";
  if (entry.EntryKind == ekDirectory) {
    kind = "d";
    entry.EntrySize = 512;
  } else if (entry.EntryKind == ekLink) {
    kind = "l";
  }
  const DateParts d = Decode(entry.EntryTime);
  // Two-digit years on purpose: an entry from a century ago shows its time.
  const bool this_year = d.year % 100 == current_year;
  std::string line = StrFormat(
      "%s%3s%3s%3s   1 %8s %8s %8lld %s %02d ", kind, entry.OwnerRights.c_str(),
      entry.GroupRights.c_str(), entry.OtherRights.c_str(), entry.OwnerLabel.c_str(),
      entry.GroupLabel.c_str(), static_cast<long long>(entry.EntrySize), kMonthNames[d.month - 1],
      d.day);
  line += this_year ? StrFormat("%02d:%02d ", d.hour, d.minute) : StrFormat("%04d  ", d.year);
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
      return UnixLine(entry, CurrentYear());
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
