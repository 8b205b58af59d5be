/*
 * Checks the conversions between calendar fields, day-count values, system times in seconds and
 * text. A TDateTime is a double that counts days from 1899-12-30, with the time of day as its
 * fraction. Most tests walk a table of cases and print the failing row, and the conversions are
 * also run there and back to show that nothing is lost. Tests that depend on local time first fix
 * the process's time zone with a scoped helper, so the machine's own zone does not matter.
 */
#include "platform/date_time.h"

#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <ctime>
#include <limits>
#include <string>

#include "platform/exceptions.h"

namespace {

// A whole day is 1.0 in a TDateTime, so a second is 1/86400 of it.
constexpr double kOneSecond = 1.0 / 86400;

// Sets the process's time zone for one test and restores it afterwards.
class ScopedTimeZone {
 public:
  // The old value is copied into a string because setenv may invalidate the pointer that getenv
  // returned. tzset makes the C library take up the new zone.
  explicit ScopedTimeZone(const char* zone) {
    const char* old = ::getenv("TZ");
    had_old_ = old != nullptr;
    if (had_old_) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (had_old_) ::setenv("TZ", old_.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // Keeps a TZ that was unset apart from one that was set but empty, so that the destructor can
  // restore either state exactly.
  bool had_old_ = false;
  std::string old_;
};

TEST(EncodeDateTimeTest, CountsDaysFromTheZeroDate) {
  struct Case {
    int year, month, day, hour, minute, second, millisecond;
    double want;
  };
  // For 2000-01-01 06:00 the day is 36526 and six hours are 0.25. Before the zero date the
  // fraction is taken away from the negative day: 1899-12-29 06:00 is -1 - 0.25 = -1.25, not
  // -0.75.
  const Case kCases[] = {
      {1899, 12, 30, 0, 0, 0, 0, 0},
      {1899, 12, 31, 12, 0, 0, 0, 1.5},
      {1900, 3, 1, 0, 0, 0, 0, 61},  // 1900 was no leap year
      {1970, 1, 1, 0, 0, 0, 0, 25569},
      {2000, 1, 1, 6, 0, 0, 0, 36526.25},
      {1899, 12, 29, 6, 0, 0, 0, -1.25},  // before the zero date the time counts down
      {1, 1, 1, 0, 0, 0, 0, -693593},
      {9999, 12, 31, 0, 0, 0, 0, 2958465},
  };
  for (const Case& c : kCases) {
    EXPECT_DOUBLE_EQ(EncodeDateTime(c.year, c.month, c.day, c.hour, c.minute, c.second,
                                    c.millisecond),
                     c.want)
        << c.year << "-" << c.month << "-" << c.day;
  }
}

TEST(EncodeDateTimeTest, RaisesForAFieldOutOfRange) {
  struct Case {
    int year, month, day, hour, minute, second, millisecond;
  };
  // Each row breaks one field. 29 February fails for 2001 and for 1900, a century year not
  // divisible by 400, whereas the valid call after the loop accepts it for 2000.
  const Case kCases[] = {
      {0, 1, 1, 0, 0, 0, 0},     {10000, 1, 1, 0, 0, 0, 0}, {2001, 0, 1, 0, 0, 0, 0},
      {2001, 13, 1, 0, 0, 0, 0}, {2001, 2, 29, 0, 0, 0, 0}, {1900, 2, 29, 0, 0, 0, 0},
      {2001, 4, 31, 0, 0, 0, 0}, {2001, 1, 0, 0, 0, 0, 0},  {2001, 1, 1, 24, 0, 0, 0},
      {2001, 1, 1, 0, 60, 0, 0}, {2001, 1, 1, 0, 0, 60, 0}, {2001, 1, 1, 0, 0, 0, 1000},
      {2001, 1, 1, -1, 0, 0, 0},
  };
  for (const Case& c : kCases) {
    EXPECT_THROW(EncodeDateTime(c.year, c.month, c.day, c.hour, c.minute, c.second,
                                c.millisecond),
                 EConvertError)
        << c.year << "-" << c.month << "-" << c.day << " " << c.hour << ":" << c.minute << ":"
        << c.second << "." << c.millisecond;
  }
  EXPECT_NO_THROW(EncodeDateTime(2000, 2, 29, 23, 59, 59, 999));
}

TEST(DecodeDateTimeTest, GivesBackWhatWasEncoded) {
  struct Case {
    int year, month, day, hour, minute, second, millisecond;
  };
  // The rows aim at rounding: even near the year 9999, neighbouring doubles lie about 40
  // microseconds apart, so milliseconds survive. 1899-12-29 06:30:00.001 tests the split of a
  // negative value into day and time.
  const Case kCases[] = {
      {2003, 3, 2, 14, 5, 9, 7},    {1899, 12, 30, 0, 0, 0, 0},  {1899, 12, 29, 6, 30, 0, 1},
      {1, 1, 1, 0, 0, 0, 0},        {9999, 12, 31, 23, 59, 59, 999}, {2000, 2, 29, 12, 0, 0, 0},
      {1600, 3, 1, 23, 59, 59, 999}, {2024, 12, 31, 0, 0, 0, 500},
  };
  for (const Case& c : kCases) {
    int y, mo, d, h, mi, s, ms;
    DecodeDateTime(EncodeDateTime(c.year, c.month, c.day, c.hour, c.minute, c.second,
                                  c.millisecond),
                   y, mo, d, h, mi, s, ms);
    EXPECT_EQ((std::array<int, 7>{y, mo, d, h, mi, s, ms}),
              (std::array<int, 7>{c.year, c.month, c.day, c.hour, c.minute, c.second,
                                  c.millisecond}))
        << c.year << "-" << c.month << "-" << c.day;
  }
}

TEST(DecodeDateTimeTest, TakesValuesOutsideTheRangeAsItsEnds) {
  int y, mo, d, h, mi, s, ms;
  DecodeDateTime(1e12, y, mo, d, h, mi, s, ms);
  EXPECT_EQ((std::array<int, 7>{y, mo, d, h, mi, s, ms}),
            (std::array<int, 7>{9999, 12, 31, 23, 59, 59, 999}));
  DecodeDateTime(-1e12, y, mo, d, h, mi, s, ms);
  EXPECT_EQ((std::array<int, 3>{y, mo, d}), (std::array<int, 3>{1, 1, 1}));
  // NaN compares false with everything, so range checks alone would not catch it. It must come out
  // as the zero date.
  DecodeDateTime(std::numeric_limits<double>::quiet_NaN(), y, mo, d, h, mi, s, ms);
  EXPECT_EQ((std::array<int, 3>{y, mo, d}), (std::array<int, 3>{1899, 12, 30}));
  // Just short of midnight rounds up into the next day, not to hour 24.
  DecodeDateTime(EncodeDateTime(2003, 3, 2, 0, 0, 0, 0) - 1e-10, y, mo, d, h, mi, s, ms);
  EXPECT_EQ((std::array<int, 4>{mo, d, h, mi}), (std::array<int, 4>{3, 2, 0, 0}));
}

TEST(FormatDateTimeTest, FormatsEachSpecifier) {
  const TDateTime afternoon = EncodeDateTime(2003, 3, 2, 14, 5, 9, 7);  // a Sunday
  struct Case {
    const char* pattern;
    TDateTime value;
    const char* want;
  };
  // The same letters mean different things by position: in "mm-dd-yy  hh:mma/p" the first mm is
  // the month and the one after hh the minute. An a/p or am/pm marker anywhere switches the hour
  // to the 12-hour clock, so 14 becomes 02 and 0 becomes 12, and the marker's case follows the
  // pattern.
  const Case kCases[] = {
      {"mm-dd-yy  hh:mma/p", afternoon, "03-02-03  02:05p"},
      {"mm-dd-yy  hh:mma/p", EncodeDateTime(2003, 11, 12, 0, 30, 0, 0), "11-12-03  12:30a"},
      {"hh:nn", afternoon, "14:05"},
      {"hh:mm", afternoon, "14:05"},        // m after h is the minute
      {"hh 'x' mm", afternoon, "14 x 05"},  // quoted text does not break that
      {"mm hh", afternoon, "03 14"},
      {"mmm dd yyyy", afternoon, "Mar 02 2003"},
      {"mmmm dddd ddd", afternoon, "March Sunday Sun"},
      {"yyyy-m-d h:n:s.zzz", afternoon, "2003-3-2 14:5:9.007"},
      {"ss z", afternoon, "09 7"},
      {"yy y yyy", EncodeDateTime(1999, 1, 1, 0, 0, 0, 0), "99 99 1999"},
      {"yy", EncodeDateTime(2000, 1, 1, 0, 0, 0, 0), "00"},
      {"h AM/PM", afternoon, "2 PM"},
      {"h am/pm", EncodeDateTime(2003, 3, 2, 11, 59, 0, 0), "11 am"},
      {"hh A/P", EncodeDateTime(2003, 3, 2, 12, 0, 0, 0), "12 P"},
      {"hh", EncodeDateTime(2003, 3, 2, 0, 0, 0, 0), "00"},
      {"\"yyyy\" yyyy", afternoon, "yyyy 2003"},
      {"dd/mm", afternoon, "02/03"},
      {"'unclosed", afternoon, "unclosed"},
      {"", afternoon, ""},
      {"yyyy-mm-dd hh:nn:ss", 0, "1899-12-30 00:00:00"},
      {"MMM DD", EncodeDateTime(2003, 12, 25, 0, 0, 0, 0), "Dec 25"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(FormatDateTime(c.pattern, c.value), c.want) << c.pattern;
  }
}

TEST(FileTimeTest, ConvertsSystemTimesToLocalTime) {
  // POSIX zone strings count the offset westwards, so -2 lies east of UTC: 14:05:09 UTC reads
  // 16:05:09 below.
  ScopedTimeZone zone("QNT-2");  // two hours east of UTC, no rules
  EXPECT_NEAR(FileTimeToLocalDateTime(0), 25569 + 2.0 / 24, kOneSecond / 10);
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", FileTimeToLocalDateTime(1046613909)),
            "2003-03-02 16:05:09");
  EXPECT_EQ(FileTimeToLocalDateTime(253402300800), 0);  // year 10000
}

TEST(FileTimeTest, FtpTimeValuesAreUtcWhateverTheZone) {
  // A zone other than UTC is set on purpose: if local time crept into the parsing or formatting,
  // the results would be two hours, or 7200 seconds, off.
  ScopedTimeZone zone("QNT-2");
  struct Case {
    const char* text;
    bool ok;
    std::time_t want;
  };
  const Case kCases[] = {
      {"20030302140500", true, 1046613900},
      {"20030302140500.999", true, 1046613900},  // the fraction is dropped
      {"19700101000000", true, 0},
      {"19691231235959", true, -1},
      {"20240229000000", true, 1709164800},
      {"20161231235960", true, 1483228799},  // a leap second is the last second
      {"20230229000000", false, 0},
      {"20031302140500", false, 0},
      {"20030300140500", false, 0},
      {"20030302240000", false, 0},
      {"20030302146000", false, 0},
      {"00000101000000", false, 0},
      {"2003030214050", false, 0},
      {"200303021405000", false, 0},
      {"20030302140500.", false, 0},
      {"20030302140500.5x", false, 0},
      {" 20030302140500", false, 0},
      {"", false, 0},
  };
  for (const Case& c : kCases) {
    // 42 is a marker that no case expects. Finding it again after a failed parse shows that the
    // output is left untouched.
    std::time_t got = 42;
    EXPECT_EQ(ParseFileTimeUTC(c.text, got), c.ok) << c.text;
    EXPECT_EQ(got, c.ok ? c.want : 42) << c.text;
  }
  for (std::time_t t : {std::time_t{0}, std::time_t{-1}, std::time_t{1046613900},
                        std::time_t{1709164800}}) {
    std::time_t back = 0;
    EXPECT_TRUE(ParseFileTimeUTC(FormatFileTimeUTC(t), back)) << t;
    EXPECT_EQ(back, t);
  }
  EXPECT_EQ(FormatFileTimeUTC(1046613909), "20030302140509");
  // One second before 0001-01-01 00:00:00 UTC, which a four-digit year cannot express, so the text
  // stays at the start of year 1.
  EXPECT_EQ(FormatFileTimeUTC(-62135596801), "00010101000000");  // before year 1
  EXPECT_EQ(LocalDateTimeToFileTime(FileTimeToLocalDateTime(1046613909)), 1046613909);
}

TEST(NowTest, IsTheLocalTimeOfTheSystemClock) {
  ScopedTimeZone zone("QNT+5");
  // Whole seconds, rounded down, so this bound cannot lie above the finer value that Now() reads
  // next.
  const TDateTime before = FileTimeToLocalDateTime(std::time(nullptr));
  const TDateTime now = Now();
  // time() reads the system's coarse clock, which may lag the precise one by a
  // tick: next to a second's turn it can still name the second before.
  const TDateTime after = FileTimeToLocalDateTime(std::time(nullptr)) + 2 * kOneSecond;
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

}  // namespace
