/*
 * Checks the text helpers: number parsing in 32 and 64 bits, case folding, trimming and
 * printf-style formatting. The parsers come in pairs, one that raises EConvertError and one that
 * returns a given default, and the 32-bit tables run through both so that the two agree on what is
 * valid.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/exceptions.h"

namespace {

TEST(StrToIntTest, ReadsDecimalAndTheThreeHexadecimalForms) {
  struct Case {
    const char* text;
    int32_t want;
  };
  // Leading blanks are skipped and the sign stands before the prefix, so "-$10" is -16. The lowest
  // value is written as a difference because 2147483648 alone does not fit a 32-bit int.
  const Case kCases[] = {
      {"21", 21},         {"-21", -21},       {"+7", 7},
      {"  42", 42},       {"0", 0},           {"007", 7},
      {"$1F", 31},        {"0x1f", 31},       {"0X1F", 31},
      {"-$10", -16},      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},       {"$7FFFFFFF", 2147483647},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(StrToInt(c.text), c.want) << c.text;
    // No case has the value -99, so a default returned by mistake cannot pass for a result.
    EXPECT_EQ(StrToIntDef(c.text, -99), c.want) << c.text;
  }
}

TEST(StrToIntTest, RejectsEverythingElse) {
  // A trailing blank is refused though a leading one is not, and a sign must touch what follows
  // it. Numbers just outside the range fail instead of wrapping; "$100000000" would need 33 bits.
  const char* const kCases[] = {
      "", " ", "abc", "12a", "21 ", "0x", "$", "-", "1.5", "2147483648", "-2147483649",
      "$100000000", "0x-1", "1e3", "- 1",
  };
  for (const char* text : kCases) {
    EXPECT_EQ(StrToIntDef(text, -99), -99) << text;
    try {
      StrToInt(text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const EConvertError& error) {
      EXPECT_EQ(std::string(error.what()), "'" + std::string(text) + "' is not a valid integer value");
    }
  }
}

TEST(StrToInt64Test, ReachesBothEndsOfSixtyFourBits) {
  EXPECT_EQ(StrToInt64("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(StrToInt64("-9223372036854775808"), INT64_MIN);
  // With 64 bits to fill, eight F digits are a positive number and not -1.
  EXPECT_EQ(StrToInt64("$FFFFFFFF"), 4294967295);
  EXPECT_EQ(StrToInt64Def("9223372036854775808", 5), 5);
  EXPECT_THROW(StrToInt64("x"), EConvertError);
}

TEST(TextCaseTest, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(UpperCase("abz AZ 09 \xe4"), "ABZ AZ 09 \xe4");
  EXPECT_EQ(LowerCase("ABZ az \xc4"), "abz az \xc4");
  EXPECT_TRUE(SameText("User", "uSER"));
  EXPECT_FALSE(SameText("User", "Users"));
  // In Latin-1 these bytes are one letter in its two cases; they stay different because they are
  // not ASCII.
  EXPECT_FALSE(SameText("\xe4", "\xc4"));
}

TEST(TrimTest, RemovesControlCharactersAndBlanksOnly) {
  EXPECT_EQ(Trim(" \t\r\n\x01 a b \x1f"), "a b");
  // The explicit length keeps the zero bytes in the view, where they are trimmed like other
  // control characters.
  EXPECT_EQ(Trim(std::string_view("\0a\0", 3)), "a");
  EXPECT_EQ(TrimLeft("  a  "), "a  ");
  EXPECT_EQ(TrimRight("  a  "), "  a");
  EXPECT_EQ(Trim("\xa0x\xa0"), "\xa0x\xa0");  // bytes above 32 stay
  EXPECT_EQ(Trim("   "), "");
}

TEST(StrFormatTest, FormatsLikePrintfAtAnyLength) {
  EXPECT_EQ(StrFormat("%3d|%-3s|%s", 7, "ab", ""), "  7|ab |");
  const std::string long_text(5000, 'x');
  EXPECT_EQ(StrFormat("<%s>", long_text.c_str()), "<" + long_text + ">");
  EXPECT_EQ(StrFormat("%s", ""), "");
  // A terminating zero takes up room in a buffer too, so lengths on both sides of 255 and 256 are
  // tried to catch an error by one.
  for (size_t length : {254u, 255u, 256u, 257u}) {  // around the first pass's buffer
    const std::string text(length, 'y');
    EXPECT_EQ(StrFormat("%s", text.c_str()), text) << length;
  }
}

}  // namespace
