/*
 * Converts between TDateTime, a double counting days from 1899-12-30 with the time of day as its
 * fraction, and calendar fields, system file times, 14-digit UTC stamps and pattern-formatted
 * text. Two inverse day-count functions do the calendar arithmetic. Encoding validates its fields
 * and raises, whereas decoding limits its value to a supported range. The UTC stamp functions go
 * between seconds and calendar fields directly, while the other file-time conversions use the
 * system's local time zone.
 */
#include "platform/date_time.h"

#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstdint>

#include "platform/exceptions.h"

namespace {

constexpr int64_t kMillisecondsPerDay = 86400000;
// Day 0 of TDateTime, 1899-12-30, counted from 1970-01-01.
constexpr int64_t kUnixEpochDay = 25569;

const char* const kShortMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kLongMonths[12] = {"January", "February", "March",     "April",
                                     "May",     "June",     "July",      "August",
                                     "September", "October", "November", "December"};
const char* const kShortDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kLongDays[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                  "Thursday", "Friday", "Saturday"};

bool IsLeapYear(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int DaysInMonth(int year, int month) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t year, int month, int day) {
  // The year is counted from March, so a leap day falls at its end and January and February belong
  // to the year before: 1970-01-01 is handled as month 10 of 1969.
  year -= month <= 2;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t year_of_era = year - era * 400;
  // With March as month 0, (153 * m + 2) / 5 gives the days before month m: 0, 31, 61, 92, up to
  // 337 for February.
  const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // An era is 400 years, or 146097 days, and 719468 is the distance from 0000-03-01 to 1970-01-01;
  // for the latter the sum is 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + day_of_era - 719468;
}

// Inverse of DaysFromCivil: it undoes the same shift, splits off the era, then finds the
// March-based year, month and day in turn.
void CivilFromDays(int64_t days, int& year, int& month, int& day) {
  days += 719468;
  // The subtraction makes the division round down for negative counts, keeping day_of_era within 0
  // to 146096.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t day_of_era = days - era * 146097;
  // The corrections discount leap days, so dividing by 365 yields 0 to 399; without them the last
  // day of an era would give year 400.
  const int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const int64_t shifted_month = (5 * day_of_year + 2) / 153;
  day = static_cast<int>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
  month = static_cast<int>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
  year = static_cast<int>(year_of_era + era * 400 + (month <= 2));
}

struct Fields {
  int year, month, day, hour, minute, second, millisecond, day_of_week;
};

Fields Decode(TDateTime value) {
  static const TDateTime kFirst = EncodeDateTime(1, 1, 1, 0, 0, 0, 0);
  static const TDateTime kLast = EncodeDateTime(9999, 12, 31, 23, 59, 59, 999);
  // This must come first: NaN compares false with both limits, and converting it to an integer is
  // undefined. It decodes as 1899-12-30 00:00.
  if (std::isnan(value)) value = 0;
  if (value < kFirst) value = kFirst;
  if (value > kLast) value = kLast;
  int64_t day = static_cast<int64_t>(std::trunc(value));
  // The fraction counts forward from midnight even before day 0, hence the absolute value: -1.25
  // is day -1 at 06:00. Rounding to the nearest millisecond absorbs the inexactness of binary
  // fractions.
  int64_t milliseconds = std::llround(std::fabs(value - static_cast<double>(day)) *
                                      static_cast<double>(kMillisecondsPerDay));
  // Rounding can fill a whole day: 1.9999999999 gives 86400000 ms, which must become midnight of
  // day 2 rather than hour 24.
  if (milliseconds >= kMillisecondsPerDay) {
    ++day;
    milliseconds -= kMillisecondsPerDay;
  }
  Fields f;
  CivilFromDays(day - kUnixEpochDay, f.year, f.month, f.day);
  f.hour = static_cast<int>(milliseconds / 3600000);
  f.minute = static_cast<int>(milliseconds / 60000 % 60);
  f.second = static_cast<int>(milliseconds / 1000 % 60);
  f.millisecond = static_cast<int>(milliseconds % 1000);
  // 1899-12-30 was a Saturday.
  f.day_of_week = static_cast<int>(((day + 6) % 7 + 7) % 7);
  return f;
}

TDateTime FromTm(const std::tm& local, int millisecond) {
  // A leap second is shown as the last second of its minute.
  return EncodeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                        local.tm_min, local.tm_sec > 59 ? 59 : local.tm_sec, millisecond);
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only the text is lowered, so the prefix must be given in lower case. `at` must not exceed the
// text's size, or the unsigned subtraction wraps.
bool StartsWithNoCase(std::string_view text, size_t at, std::string_view prefix) {
  if (text.size() - at < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (Lower(text[at + i]) != prefix[i]) return false;
  }
  return true;
}

// Whether the pattern, outside quoted text, asks for the 12-hour clock.
bool HasHalfDayMarker(std::string_view pattern) {
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '"' || c == '\'') {
      const size_t close = pattern.find(c, i + 1);
      // An unclosed quote makes the rest of the pattern literal, as in FormatDateTime, so no
      // marker can follow.
      if (close == std::string_view::npos) return false;
      i = close;
    } else if (StartsWithNoCase(pattern, i, "am/pm") || StartsWithNoCase(pattern, i, "a/p")) {
      return true;
    }
  }
  return false;
}

// Pads with zeros up to `digits` but never cuts: 5 with 2 digits gives "05", 123 with 1 gives
// "123". The padding assumes a value that is not negative.
void AppendNumber(std::string& out, int value, int digits) {
  std::string text = std::to_string(value);
  if (static_cast<int>(text.size()) < digits) out.append(digits - text.size(), '0');
  out += text;
}

}  // namespace

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                         int millisecond) {
  // The month is tested before DaysInMonth uses it as an array index, so the order of these
  // conditions matters.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
      day > DaysInMonth(year, month) || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 59 || millisecond < 0 || millisecond > 999) {
    throw EConvertError("Invalid argument to date encode");
  }
  const double date = static_cast<double>(DaysFromCivil(year, month, day) + kUnixEpochDay);
  const double time =
      static_cast<double>(((hour * 60 + minute) * 60 + second) * 1000 + millisecond) /
      static_cast<double>(kMillisecondsPerDay);
  // Before day 0 the time is subtracted, the form Decode expects: 1899-12-29 06:00 is -1 - 0.25 =
  // -1.25, whereas 1900-01-01 06:00 is 2.25.
  return date >= 0 ? date + time : date - time;
}

void DecodeDateTime(TDateTime value, int& year, int& month, int& day, int& hour, int& minute,
                    int& second, int& millisecond) {
  const Fields f = Decode(value);
  year = f.year;
  month = f.month;
  day = f.day;
  hour = f.hour;
  minute = f.minute;
  second = f.second;
  millisecond = f.millisecond;
}

TDateTime Now() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  std::tm local;
  if (localtime_r(&now.tv_sec, &local) == nullptr) return 0;
  return FromTm(local, static_cast<int>(now.tv_nsec / 1000000));
}

TDateTime FileTimeToLocalDateTime(std::time_t file_time) {
  std::tm local;
  if (localtime_r(&file_time, &local) == nullptr) return 0;
  const int64_t year = static_cast<int64_t>(local.tm_year) + 1900;
  // EncodeDateTime would raise for such a year; here the caller gets 0 instead. The sum above is
  // made in 64 bits because tm_year + 1900 can overflow an int.
  if (year < 1 || year > 9999) return 0;
  return FromTm(local, 0);
}

std::time_t LocalDateTimeToFileTime(TDateTime value) {
  const Fields f = Decode(value);
  std::tm local{};
  local.tm_year = f.year - 1900;
  local.tm_mon = f.month - 1;
  local.tm_mday = f.day;
  local.tm_hour = f.hour;
  local.tm_min = f.minute;
  local.tm_sec = f.second;
  // A negative value lets mktime work out whether daylight saving time applies at that local time;
  // 0 would declare that it does not.
  local.tm_isdst = -1;
  return mktime(&local);
}

std::string FormatFileTimeUTC(std::time_t file_time) {
  constexpr int64_t kSecondsPerDay = 86400;
  constexpr int64_t kFirst = -62135596800;   // 0001-01-01 00:00:00
  constexpr int64_t kLast = 253402300799;    // 9999-12-31 23:59:59
  int64_t seconds = static_cast<int64_t>(file_time);
  // The limits keep the year at four digits, so the 14 characters and the terminator fit the
  // buffer below.
  if (seconds < kFirst) seconds = kFirst;
  if (seconds > kLast) seconds = kLast;
  int64_t days = seconds / kSecondsPerDay;
  int64_t of_day = seconds % kSecondsPerDay;
  // Division truncates toward zero, so times before 1970 need a borrowed day: -1 becomes day -1,
  // second 86399, which prints as 19691231235959.
  if (of_day < 0) {
    of_day += kSecondsPerDay;
    --days;
  }
  int year, month, day;
  CivilFromDays(days, year, month, day);
  char text[16];
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", year, month, day,
                static_cast<int>(of_day / 3600), static_cast<int>(of_day / 60 % 60),
                static_cast<int>(of_day % 60));
  return text;
}

bool ParseFileTimeUTC(std::string_view text, std::time_t& file_time) {
  constexpr size_t kDigits = 14;
  if (text.size() < kDigits) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    // The character after the 14 digits must be a dot and the others must be digits. A fraction is
    // thus checked but then dropped: "19700102000000.5" yields 86400.
    if (i == kDigits ? text[i] != '.' : !digit) return false;
  }
  if (text.size() == kDigits + 1) return false;  // a "." without a fraction
  auto number = [&](size_t at, size_t length) {
    int value = 0;
    for (size_t i = at; i < at + length; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  const int year = number(0, 4), month = number(4, 2), day = number(6, 2);
  const int hour = number(8, 2), minute = number(10, 2);
  int second = number(12, 2);
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) ||
      hour > 23 || minute > 59 || second > 60) {
    return false;
  }
  // A leap second is accepted but stored as the second before it, since file times have no value
  // of their own for it.
  if (second == 60) second = 59;
  file_time = static_cast<std::time_t>(DaysFromCivil(year, month, day) * 86400 + hour * 3600 +
                                       minute * 60 + second);
  return true;
}

std::string FormatDateTime(std::string_view pattern, TDateTime value) {
  const Fields f = Decode(value);
  // The marker may stand after the hour in the pattern, so it has to be looked for before
  // formatting starts.
  const bool half_day = HasHalfDayMarker(pattern);
  std::string out;
  char last_specifier = 0;
  size_t i = 0;
  while (i < pattern.size()) {
    const char c = pattern[i];
    if (c == '"' || c == '\'') {
      size_t close = pattern.find(c, i + 1);
      // Treating the end as the closing quote copies the remaining text and leaves i past the end,
      // which stops the loop.
      if (close == std::string_view::npos) close = pattern.size();
      out.append(pattern.substr(i + 1, close - i - 1));
      i = close + 1;
      continue;
    }
    const char letter = Lower(c);
    if (letter == 'a' && StartsWithNoCase(pattern, i, "am/pm")) {
      // The marker is copied in the letter case the pattern writes it.
      out.append(pattern.substr(f.hour < 12 ? i : i + 3, 2));
      i += 5;
      last_specifier = 'a';
      continue;
    }
    if (letter == 'a' && StartsWithNoCase(pattern, i, "a/p")) {
      out += pattern[f.hour < 12 ? i : i + 2];
      i += 3;
      last_specifier = 'a';
      continue;
    }
    size_t run = 1;
    while (i + run < pattern.size() && Lower(pattern[i + run]) == letter) ++run;
    const int width = run >= 2 ? 2 : 1;
    switch (letter) {
      case 'y':
        if (run <= 2) AppendNumber(out, f.year % 100, 2);
        else AppendNumber(out, f.year, 4);
        break;
      case 'm':
        // One or two m's directly after an hour specifier mean minutes, otherwise the month: in
        // "yyyy-mm-dd hh:mm" the first pair is the month and the second the minute.
        if (last_specifier == 'h' && run <= 2) AppendNumber(out, f.minute, width);
        else if (run <= 2) AppendNumber(out, f.month, width);
        else out += (run == 3 ? kShortMonths : kLongMonths)[f.month - 1];
        break;
      case 'd':
        if (run <= 2) AppendNumber(out, f.day, width);
        else out += (run == 3 ? kShortDays : kLongDays)[f.day_of_week];
        break;
      case 'h': {
        int hour = f.hour;
        // On the 12-hour clock both 0 and 12 show as 12, and 13 shows as 1.
        if (half_day) hour = hour % 12 == 0 ? 12 : hour % 12;
        AppendNumber(out, hour, width);
        break;
      }
      case 'n': AppendNumber(out, f.minute, width); break;
      case 's': AppendNumber(out, f.second, width); break;
      // Three or more z's pad to three digits, fewer do not pad: 7 ms gives "007" or "7".
      case 'z': AppendNumber(out, f.millisecond, run >= 3 ? 3 : 1); break;
      default:
        out.append(pattern.substr(i, run));
        break;
    }
    // Separators leave the last specifier alone, which is how the m in "hh:mm" still sees the h
    // across the colon. Quoted text skips this line too.
    if (letter >= 'a' && letter <= 'z') last_specifier = letter;
    i += run;
  }
  return out;
}
