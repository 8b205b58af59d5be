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

std::string UnixLine(TQnFTPListItem& entry, TDateTime now) {
  const char* kind = "-";
  if (entry.EntryKind == ekDirectory) {
    kind = "d";
    entry.EntrySize = 512;
  } else if (entry.EntryKind == ekLink) {
    kind = "l";
  }
  const std::string columns =
      StrFormat("%3s%3s%3s   1 %8s %8s %8lld", entry.OwnerRights.c_str(), entry.GroupRights.c_str(),
                entry.OtherRights.c_str(), entry.OwnerLabel.c_str(), entry.GroupLabel.c_str(),
                static_cast<long long>(entry.EntrySize));
  const DateParts d = Decode(entry.EntryTime);
  // Two-digit years on purpose: an entry from a century ago shows its time.
  const std::string tail = d.year % 100 == Decode(now).year % 100
                               ? StrFormat(" %02d:%02d", d.hour, d.minute)
                               : StrFormat(" %04d ", d.year);
  const std::string date = StrFormat("%s %02d", kMonthNames[d.month - 1], d.day) + tail;
  return kind + columns + " " + date + " " + entry.EntryName;
}

}  // namespace

TQnFTPListItems::TQnFTPListItems() : Clock([] { return Now(); }) {}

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
      return UnixLine(entry, Clock ? Clock() : Now());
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
