#ifndef QNT_PLATFORM_DATE_TIME_H_
#define QNT_PLATFORM_DATE_TIME_H_

#include <ctime>
#include <string>
#include <string_view>

// A point in time as a count of days since 1899-12-30 00:00, the fraction being
// the time of day (0 is the zero date, 1899-12-30 00:00). For a negative value the
// integer part is the day and the fraction's magnitude the time of day, so -1.25
// is 1899-12-29 06:00. Values carry local time: there is no time zone inside.
using TDateTime = double;

// The value of the given local date and time, years 1 to 9999. Raises
// EConvertError "Invalid argument to date encode" for a field out of range.
TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                         int millisecond);

// The fields of `value`, rounded to the millisecond. Values outside years 1 to
// 9999 (and NaN, which counts as 0) are taken as the nearest end of that range.
void DecodeDateTime(TDateTime value, int& year, int& month, int& day, int& hour, int& minute,
                    int& second, int& millisecond);

// The current local date and time, to the millisecond. Any thread.
TDateTime Now();

// A file time (seconds since 1970-01-01 UTC) as local date and time, or 0 when it
// lies outside years 1 to 9999. Any thread.
TDateTime FileTimeToLocalDateTime(std::time_t file_time);

// The local date and time `value` as a file time (seconds since 1970-01-01
// UTC); in the hour that a change from summer time repeats, the earlier one.
// Any thread.
std::time_t LocalDateTimeToFileTime(TDateTime value);

// `file_time` as "YYYYMMDDHHMMSS" in UTC, the form of FTP's time values (years
// outside 1 to 9999 are taken as the nearest end). Any thread.
std::string FormatFileTimeUTC(std::time_t file_time);
// The inverse of FormatFileTimeUTC: exactly 14 digits, optionally followed by
// "." and one or more digits (a fraction of the second, dropped), naming a
// valid date and time in UTC (second 60 is taken as 59). False, with
// `file_time` unchanged, for anything else.
bool ParseFileTimeUTC(std::string_view text, std::time_t& file_time);

// `value` formatted by `pattern`. Specifiers (letters in either case; a run of
// the same letter is one specifier):
//   y, yy     two-digit year        yyy, yyyy  four-digit year
//   m         month 1-12            mm         month 01-12
//   mmm       "Jan".."Dec"          mmmm       "January".."December"
//   d         day 1-31              dd         day 01-31
//   ddd       "Sun".."Sat"          dddd       "Sunday".."Saturday"
//   h         hour                  hh         hour, two digits
//   n         minute                nn         minute, two digits
//   s         second                ss         second, two digits
//   z         millisecond           zzz        millisecond, three digits
//   am/pm     "am" or "pm", a/p  "a" or "p" (each in the letter case written)
// An m or mm right after an h or hh specifier (other characters than letters
// between them do not count) is the minute. With am/pm or a/p anywhere in the
// pattern, hours run on the 12-hour clock (12 for the hours 0 and 12). Text in
// double or single quotes is copied without the quotes; every other character,
// ":" included, is copied as it stands. Names are English whatever the locale.
std::string FormatDateTime(std::string_view pattern, TDateTime value);

#endif  // QNT_PLATFORM_DATE_TIME_H_
