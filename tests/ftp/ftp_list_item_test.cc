/*
 * Checks the exact text a listing collection makes from its entries. Each test fills an item,
 * picks a style with SetListStyle and compares what ListLine or AppendListLine gives, down to the
 * padding. The fixture puts its own date behind the collection's Clock, because a Unix line shows
 * either a time or a year depending on the current date. The last test does without the fixture,
 * to cover the default style and the real clock.
 */
#include "ftp/ftp_list_item.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/date_time.h"

namespace {

// A listing collection whose clock reads a fixed "now".
class ListItemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambda reads now_ at each call, so a test can move the date later just by assigning the
    // member.
    items_.Clock = [this] { return now_; };
  }

  // Each call adds another item to items_, and the earlier ones stay. Since ListLine is handed one
  // entry, a loop of cases can share the collection.
  TQnFTPListItem& Entry(const char* name, TQnFTPEntryKind kind, int64_t size, TDateTime time) {
    TQnFTPListItem& entry = items_.Add();
    entry.EntryName = name;
    entry.EntryKind = kind;
    entry.EntrySize = size;
    entry.EntryTime = time;
    entry.OwnerLabel = "Brightfen";
    entry.GroupLabel = "User";
    entry.OwnerRights = entry.GroupRights = entry.OtherRights = "rwx";
    return entry;
  }

  TQnFTPListItems items_;
  TDateTime now_ = EncodeDateTime(2024, 6, 15, 9, 30, 0, 0);
};

TEST_F(ListItemTest, FormatsUnixAndDosLines) {
  const TDateTime this_year = EncodeDateTime(2024, 3, 2, 14, 5, 0, 0);
  const TDateTime other_year = EncodeDateTime(2003, 3, 2, 14, 5, 0, 0);
  struct Case {
    TQnFTPListStyle style;
    const char* name;
    TQnFTPEntryKind kind;
    int64_t size;
    TDateTime time;
    const char* want;
  };
  // Worked columns: a Unix size is right-aligned in eight places, so 1234 gets four blanks of
  // padding, and twelve digits push the name to the right. The directory's size of 7 is shown as
  // 512. A year is followed by one blank more than a time, which keeps the names aligned. In DOS
  // lines hour 0 is 12:00a, 12:01 is 12:01p, and a directory shows <DIR> in place of its size.
  const Case kCases[] = {
      {lsUnix, "pub", ekDirectory, 7, this_year,
       "drwxrwxrwx   1 Brightfen     User      512 Mar 02 14:05 pub"},
      {lsUnix, "a.txt", ekFile, 1234, other_year,
       "-rwxrwxrwx   1 Brightfen     User     1234 Mar 02 2003  a.txt"},
      {lsVax, "a.txt", ekFile, 1234, other_year,
       "-rwxrwxrwx   1 Brightfen     User     1234 Mar 02 2003  a.txt"},
      {lsUnix, "ln", ekLink, 9, this_year,
       "lrwxrwxrwx   1 Brightfen     User        9 Mar 02 14:05 ln"},
      {lsUnix, "big", ekFile, 123456789012LL, this_year,
       "-rwxrwxrwx   1 Brightfen     User 123456789012 Mar 02 14:05 big"},
      // a later date of the current year still shows the time
      {lsUnix, "late", ekFile, 1, EncodeDateTime(2024, 12, 31, 23, 59, 0, 0),
       "-rwxrwxrwx   1 Brightfen     User        1 Dec 31 23:59 late"},
      // only two-digit years are compared: a century back shows the time
      {lsUnix, "old", ekFile, 1, EncodeDateTime(1924, 1, 5, 0, 7, 0, 0),
       "-rwxrwxrwx   1 Brightfen     User        1 Jan 05 00:07 old"},
      {lsDos, "a.txt", ekFile, 1234, other_year, "03-02-03  02:05p                 1234  a.txt"},
      {lsDos, "pub", ekDirectory, 1234, other_year, "03-02-03  02:05p       <DIR>           pub"},
      {lsDos, "midnight", ekFile, 0, EncodeDateTime(2010, 11, 9, 0, 0, 0, 0),
       "11-09-10  12:00a                    0  midnight"},
      {lsDos, "noon", ekFile, 5, EncodeDateTime(2010, 11, 9, 12, 1, 0, 0),
       "11-09-10  12:01p                    5  noon"},
      {lsDos, "long", ekFile, 123456789012345678LL, other_year,
       "03-02-03  02:05p   123456789012345678  long"},
      {lsNamesOnly, "only.txt", ekFile, 3, other_year, "only.txt"},
      // printf's padding at the edges: a negative size, a three-digit year
      {lsUnix, "ancient", ekFile, -1, EncodeDateTime(999, 7, 4, 1, 2, 0, 0),
       "-rwxrwxrwx   1 Brightfen     User       -1 Jul 04 0999  ancient"},
      {lsDos, "ancient", ekFile, -7, EncodeDateTime(999, 7, 4, 1, 2, 0, 0),
       "07-04-99  01:02a                   -7  ancient"},
  };
  for (const Case& c : kCases) {
    items_.SetListStyle(c.style);
    EXPECT_EQ(items_.ListLine(Entry(c.name, c.kind, c.size, c.time)), c.want) << c.name;
  }
}

TEST_F(ListItemTest, UsesEnglishMonthNames) {
  const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int month = 1; month <= 12; ++month) {
    TQnFTPListItem& entry = Entry("f", ekFile, 0, EncodeDateTime(2001, month, 1, 0, 0, 0, 0));
    // The month starts at 10 (type and rights) + 5 (link count) + 9 (owner) + 1 + 8 (group) + 1 +
    // 8 (size) + 1 = 43. "Brightfen" is one wider than its column, so another owner label in Entry
    // can move this offset.
    EXPECT_EQ(items_.ListLine(entry).substr(43, 3), kMonths[month - 1]) << month;
  }
}

TEST_F(ListItemTest, ANewEntryShowsItsDefaults) {
  now_ = EncodeDateTime(2099, 1, 1, 0, 0, 0, 0);  // two-digit year 99, as the zero date's
  TQnFTPListItem& entry = items_.Add();
  // The zero date is 30 December 1899. With "now" in 2099 both years end in 99, so 00:00 appears
  // instead of 1899. The name is empty, which leaves the line ending in a blank.
  EXPECT_EQ(items_.ListLine(entry), "-?????????   1 ???????? ????????        0 Dec 30 00:00 ");
}

TEST_F(ListItemTest, ADirectoryReadsFiveHundredTwelveAfterItsUnixLine) {
  TQnFTPListItem& entry = Entry("d", ekDirectory, 77, now_);
  // The DOS line has to come first: making a Unix line writes 512 into the entry itself, and 77
  // would be gone.
  items_.SetListStyle(lsDos);
  items_.ListLine(entry);
  EXPECT_EQ(entry.EntrySize, 77);
  items_.SetListStyle(lsUnix);
  items_.ListLine(entry);
  EXPECT_EQ(entry.EntrySize, 512);
}

TEST_F(ListItemTest, AppendedLinesKeepWhatIsThereAndFieldsWiderThanTheirColumns) {
  TQnFTPListItem& entry = Entry("a name of some length.txt", ekFile, 42, now_);
  entry.OwnerLabel = std::string(40, 'o');
  entry.OwnerRights = "rw-rw-rw-rw-";
  std::string line = "kept|";
  items_.AppendListLine(entry, line);
  EXPECT_EQ(line, "kept|-rw-rw-rw-rw-rwxrwx   1 " + std::string(40, 'o') +
                      "     User       42 Jun 15 09:30 a name of some length.txt");
  // AppendListLine adds to the end of the string, so the Unix text must be cleared before the DOS
  // line is compared.
  line.clear();
  items_.SetListStyle(lsDos);
  items_.AppendListLine(entry, line);
  EXPECT_EQ(line, "06-15-24  09:30a                   42  a name of some length.txt");
}

TEST_F(ListItemTest, RawCustomAndUnknownStyles) {
  TQnFTPListItem& entry = Entry("name", ekFile, 1, now_);
  entry.LineText = "raw line as given";
  items_.SetListStyle(lsRaw);
  EXPECT_EQ(items_.ListLine(entry), "raw line as given");

  items_.SetListStyle(lsCustom);
  EXPECT_EQ(items_.ListLine(entry), "");  // no hook: empty line
  items_.CustomLineHook = [](TQnFTPListItem& item, std::string& text) {
    text = "<" + item.EntryName + ">";
  };
  EXPECT_EQ(items_.ListLine(entry), "<name>");

  // The hook is still set here, so the empty line shows that lsUnknown does not call it.
  items_.SetListStyle(lsUnknown);
  EXPECT_EQ(items_.ListLine(entry), "");
}

TEST(ListItemsTest, DefaultsToUnixStyleAndTheRealClock) {
  TQnFTPListItems items;
  EXPECT_EQ(items.ListStyle(), lsUnix);
  TQnFTPListItem& entry = items.Add();
  entry.EntryTime = Now();
  // Dated now, so it must show a time (hh:mm) rather than a year.
  const std::string line = items.ListLine(entry);
  // With an empty name the line ends in "hh:mm" and one blank, which puts the colon fourth from
  // the end. A year would put a digit there.
  EXPECT_EQ(line[line.size() - 4], ':') << line;
}

}  // namespace
