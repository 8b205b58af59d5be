/*
 * Exercises helpers that cut a token off a string, fold paths, search text and split it into
 * lists. The larger tests walk a table of cases and stream the inputs into the failure message, so
 * a broken row can be told from its neighbours. Search results and line positions count from 1,
 * which leaves 0 free to mean "not found". Splitters fill a caller's TStringList, and LinesOf
 * flattens that list for comparison.
 */
#include "stack/text_helpers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace {

using Fields = std::vector<std::pair<std::string, int>>;

// Vectors of pairs compare with ==, so one expectation covers the text, position, order and number
// of lines.
Fields LinesOf(const TStringList& list) {
  Fields result;
  for (const TStringList::Line& line : list) result.emplace_back(line.text, line.value);
  return result;
}

TEST(CutTokenTest, CutsAtTheFirstDelimiter) {
  struct Case {
    const char* input;
    const char* delimiter;
    // When false, the input keeps its full text: "a,b,c" yields "a" and stays "a,b,c". When true,
    // the token and the delimiter both go, and a missing delimiter empties the input.
    bool remove;
    bool case_sensitive;
    const char* want;
    const char* left;
  };
  const Case kCases[] = {
      {"a,b,c", ",", true, true, "a", "b,c"},
      {"abc", ",", true, true, "abc", ""},
      {"a,b,c", ",", false, true, "a", "a,b,c"},
      {"abc", ",", false, true, "abc", "abc"},
      {"xANDy", "and", true, true, "xANDy", ""},
      {"xANDy", "and", true, false, "x", "y"},
      {"a::b::c", "::", true, true, "a", "b::c"},
      {",a", ",", true, true, "", "a"},
      {"a,", ",", true, true, "a", ""},
      {"", ",", true, true, "", ""},
      {"abc", "", true, true, "abc", ""},
  };
  for (const Case& c : kCases) {
    // CutToken changes its argument, so each case needs its own string; c.input stays intact for
    // the messages.
    std::string input = c.input;
    EXPECT_EQ(CutToken(input, c.delimiter, c.remove, c.case_sensitive), c.want)
        << c.input << " at " << c.delimiter;
    EXPECT_EQ(input, c.left) << c.input << " at " << c.delimiter;
  }
}

TEST(CutTokenTest, FindsASingleNulDelimiterAsAByte) {
  // The explicit length of 9 keeps the NUL and "pass"; without it the string would end at "user".
  std::string input("user\0pass", 9);
  EXPECT_EQ(CutToken(input, std::string_view("\0", 1)), "user");
  EXPECT_EQ(input, "pass");
}

TEST(CutTokenNoCaseTest, SearchesWithoutCaseButCutsTheInputAsGiven) {
  std::string input = "Host Port: 21";
  EXPECT_EQ(CutTokenNoCase(input, " PORT: "), "Host");
  EXPECT_EQ(input, "21");
  // Only a-z fold: bytes above 127 must match exactly.
  std::string eight_bit = "a\xe4" "b";
  // The literal is split before "b" because b is a hex digit and would otherwise be read as part
  // of the escape.
  EXPECT_EQ(CutTokenNoCase(eight_bit, "\xc4"), "a\xe4" "b");
  EXPECT_EQ(eight_bit, "");
}

// A path that starts with the delimiter replaces the base. Otherwise it is appended and each ".."
// drops a segment: "/a/b" with "../../c" goes to "/a", then to nothing, then to "/c".
TEST(ResolvePathTest, FoldsAgainstTheBase) {
  struct Case {
    const char* base;
    const char* path;
    const char* want;
  };
  const Case kCases[] = {
      {"/pub", "docs", "/pub/docs"},
      {"/pub/docs", "..", "/pub"},
      {"/pub", "..", "/"},
      {"/", "..", ""},           // a climb from the top empties the result
      {"/pub", "../..", ""},
      {"/", "../../etc", "/etc"},  // and more path starts again from the top
      {"/pub", "a//b/", "/pub/a/b/"},
      {"/pub", "", "/pub/"},     // an empty path keeps the trailing delimiter
      {"/pub/", "x", "/pub/x"},
      {"/pub", "/etc/../x", "/x"},
      {"/a/b", "../../c", "/c"},
      {"", "x", "x"},
      {"/a", "./b", "/a/./b"},   // a lone "." stays
      {"/a", "..x", "/x"},       // ".." climbs, the rest of the segment stays
      {"/a/b", "...", "/a/."},
      {"a/b", "../c", "a/c"},    // a relative base stays relative
      {"/", "/", "/"},
      {"", "", ""},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(ResolvePath(c.base, c.path, "/"), c.want) << c.base << " + " << c.path;
  }
}

// With a backslash as delimiter, "/" is an ordinary character, so "a/b" is a single segment.
TEST(ResolvePathTest, UsesTheGivenDelimiterOnly) {
  EXPECT_EQ(ResolvePath("\\pub", "..\\x", "\\"), "\\x");
  EXPECT_EQ(ResolvePath("\\pub", "a/b", "\\"), "\\pub\\a/b");
}

TEST(FindTest, ReturnsOneBasedPositionsAndZeroWhenAbsent) {
  EXPECT_EQ(FindText("b", "abcb"), 2);
  EXPECT_EQ(FindText("x", "abc"), 0);
  EXPECT_EQ(FindText("", "abc"), 0);
  EXPECT_EQ(FindText("abcd", "abc"), 0);

  struct Case {
    const char* text;
    const char* searched;
    // One-based, with values below 1 searching from the beginning. The result still counts from
    // the front of the searched text: "b" in "abcb" from 3 gives 4.
    int start;
    int want;
  };
  const Case kCases[] = {
      {"b", "abcb", 0, 2}, {"b", "abcb", 1, 2}, {"b", "abcb", 3, 4},
      {"b", "abcb", 4, 4}, {"b", "abcb", 5, 0}, {"cb", "abcb", 4, 0},
      {"", "abcb", 1, 0},  {"abcbx", "abcb", 1, 0}, {"b", "abcb", -3, 2},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(FindFrom(c.text, c.searched, c.start), c.want)
        << c.text << " in " << c.searched << " from " << c.start;
  }
}

TEST(FindInMemoryTest, StaysInsideTheGivenSize) {
  // The array has no terminating NUL, so the size argument is the only bound on the search.
  const char buffer[] = {'a', 'b', '\r', '\n', 'c', '\r', '\n'};
  EXPECT_EQ(FindInMemory("\r\n", buffer, 5), 3);
  EXPECT_EQ(FindInMemory("abcdef", buffer, 5), 0);
  EXPECT_EQ(FindInMemory("c\r\n", buffer, 6), 0);  // the match would end past the size
  EXPECT_EQ(FindInMemory("c\r\n", buffer, 7), 5);
  EXPECT_EQ(FindInMemory("", buffer, 5), 0);
  EXPECT_EQ(FindInMemory("a", buffer, 0), 0);
  EXPECT_EQ(FindInMemory(std::string_view("\0", 1), "x\0", 2), 2);
}

TEST(FirstOfAnyTest, GivesTheEarliestOfTheCharacters) {
  EXPECT_EQ(FirstOfAny("@.", "user@host.net"), 5);
  // The set's own order is irrelevant: "." at 6 wins over "@" at 11.
  EXPECT_EQ(FirstOfAny("@.", "first.last@host"), 6);
  EXPECT_EQ(FirstOfAny("@.", "nobody"), 0);
  EXPECT_EQ(FirstOfAny("", "a.b"), 0);
}

TEST(SplitFieldsTest, DropsEmptyPiecesAndKeepsStartPositions) {
  struct Case {
    const char* text;
    const char* delimiter;
    Fields want;
  };
  const Case kCases[] = {
      {"a  b", " ", {{"a", 1}, {"b", 4}}},
      {" a b ", " ", {{"a", 2}, {"b", 4}}},
      {"a::b", "::", {{"a", 1}, {"b", 4}}},
      {"abc", ",", {{"abc", 1}}},
      {"", ",", {}},
      {",,,", ",", {}},
  };
  for (const Case& c : kCases) {
    // The old line shows that splitting replaces the list's contents, even when the text yields no
    // pieces.
    TStringList list{"left over"};
    SplitFields(c.text, list, c.delimiter);
    EXPECT_EQ(LinesOf(list), c.want) << "[" << c.text << "]";
  }
}

TEST(SplitFieldsTrimmedTest, TrimsPiecesAndCountsPositionsInTheUntrimmedText) {
  struct Case {
    const char* text;
    Fields want;
  };
  // Blanks at the front of the text are skipped in the count, but those after a delimiter are not:
  // in the first case "b" reports 6, where its piece starts, though the letter is at 7.
  const Case kCases[] = {
      {"  a , b ,", {{"a", 3}, {"b", 6}}},
      {"a, ,b", {{"a", 1}, {"", 3}, {"b", 5}}},  // a blank piece is an empty line
      {"   ", {}},
      {"", {}},
      {"\t x", {{"x", 3}}},
  };
  for (const Case& c : kCases) {
    TStringList list{"left over"};
    SplitFieldsTrimmed(c.text, list, ",");
    EXPECT_EQ(LinesOf(list), c.want) << "[" << c.text << "]";
  }
}

TEST(SplitIntoLinesTest, EndsLinesAtCrLfCrOrLf) {
  struct Case {
    std::string buffer;
    Fields want;
  };
  // Only CR followed by LF counts as one break; in "a\n\rb" the CR ends a second, empty line at 3.
  // A break at the end opens no further line.
  const Case kCases[] = {
      {"a\r\nb\nc", {{"a", 1}, {"b", 4}, {"c", 6}}},
      {"a\n", {{"a", 1}}},
      {"a\n\rb", {{"a", 1}, {"", 3}, {"b", 4}}},
      {"a\rb", {{"a", 1}, {"b", 3}}},
      {"\r\n", {{"", 1}}},
      {"", {}},
  };
  for (const Case& c : kCases) {
    TStringList list{"left over"};
    SplitIntoLines(c.buffer.data(), static_cast<int64_t>(c.buffer.size()), list);
    EXPECT_EQ(LinesOf(list), c.want) << "[" << c.buffer << "]";
  }
}

TEST(SplitIntoLinesTest, ReadsOnlyTheGivenLengthAndNotifiesOnce) {
  const std::string buffer = "one\r\ntwo\r\nthree";
  TStringList list;
  int changes = 0;
  list.OnChange = [&changes] { ++changes; };
  // Seven bytes stop inside "two", so the last line is "tw", starting at 6 after "one" and its
  // two-byte break.
  SplitIntoLines(buffer.data(), 7, list);
  EXPECT_EQ(LinesOf(list), (Fields{{"one", 1}, {"tw", 6}}));
  EXPECT_EQ(changes, 1);

  // A null buffer empties the list despite the nonzero length.
  SplitIntoLines(nullptr, 10, list);
  EXPECT_TRUE(list.IsEmpty());
}

TEST(SmallHelpersTest, MinOfAndSleep) {
  EXPECT_EQ(MinOf(3, 5), 3);
  EXPECT_EQ(MinOf(5, 3), 3);
  EXPECT_EQ(MinOf(-1, -1), -1);

  const auto start = std::chrono::steady_clock::now();
  SleepMs(20);
  // Only a lower bound is checked, since a sleep may overrun; the steady clock is unaffected by
  // changes to the system time.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

}  // namespace
