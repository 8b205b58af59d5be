/*
 * Checks reply objects without a connection: setting, parsing, copying and writing them, and
 * filling in default text from a TQnRFCReplies list. NumericCode, TextCode and Text are separate
 * values, and some setters change one without the others, so a reply can hold a number and a text
 * code that disagree. Many cases here pin down exactly when that happens.
 */
#include "net/rfc_reply.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A positive code also sets TextCode through SetNumericCode, so such a reply starts with all three
// values filled; with 0 or below TextCode stays empty.
TQnRFCReply Reply(int code, TStringList lines) {
  TQnRFCReply reply;
  reply.SetNumericCode(code);
  reply.SetText(lines);
  return reply;
}

TEST(WireTextTest, WritesTheCodeOnEveryLine) {
  struct Case {
    int code;
    TStringList lines;
    const char* want;
  };
  // The separator is "-" on every line but the last, which gets a blank. Codes of 0 or below write
  // no prefix, and positive ones are neither padded nor cut to three digits.
  const Case kCases[] = {
      {220, {}, "220 \r\n"},  // the blank is kept even without text
      {220, {""}, "220 \r\n"},
      {220, {"QNT FTP Server ready."}, "220 QNT FTP Server ready.\r\n"},
      {211, {"a", "b", "c"}, "211-a\r\n211-b\r\n211 c\r\n"},
      {1, {"x"}, "1 x\r\n"},
      {12345, {"x"}, "12345 x\r\n"},
      {0, {"a", "b"}, "a\r\nb\r\n"},
      {-5, {"a"}, "a\r\n"},
      {0, {}, ""},
      {-5, {}, ""},
      {250, {"", "211 x"}, "250-\r\n250 211 x\r\n"},  // lines go out as they stand
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Reply(c.code, c.lines).WireText(), c.want) << c.code << " " << c.lines.Text();
  }
}

TEST(HasContentTest, NeedsAPositiveCodeOrALine) {
  EXPECT_TRUE(Reply(220, {}).HasContent());
  EXPECT_TRUE(Reply(0, {"a"}).HasContent());
  // A negative code counts as no code, so without lines this reply is as empty as a fresh one.
  EXPECT_FALSE(Reply(-5, {}).HasContent());
  EXPECT_FALSE(TQnRFCReply().HasContent());
}

TEST(RFCReplyCodeTest, SettersKeepCodeAndTextCodeInStepOnlyAsDocumented) {
  TQnRFCReply reply;
  reply.SetNumericCode(550);
  EXPECT_EQ(reply.TextCode(), "550");
  reply.SetNumericCode(0);
  EXPECT_EQ(reply.NumericCode(), 0);
  EXPECT_EQ(reply.TextCode(), "550");  // 0 or below leaves the text alone

  reply.SetTextCode("421");
  EXPECT_EQ(reply.NumericCode(), 421);
  reply.SetTextCode("");
  EXPECT_EQ(reply.NumericCode(), 421);  // an empty text leaves the number alone
  // Text that is no number is stored as given while the number falls to 0; unlike an empty text,
  // it does overwrite the earlier 421.
  reply.SetTextCode("abc");
  EXPECT_EQ(reply.NumericCode(), 0);
  EXPECT_EQ(reply.TextCode(), "abc");
}

TEST(RFCReplyCodeTest, SetCodeAndTextLeavesTextCodeAndSplitsLines) {
  TQnRFCReply reply;
  reply.SetTextCode("550");
  // Only the number and the lines change here. Both CR LF and a bare LF separate lines, and the
  // wire text below shows that the prefix comes from the number 200, not from the text code "550".
  reply.SetCodeAndText(200, "one\r\ntwo\nthree");
  EXPECT_EQ(reply.TextCode(), "550");
  EXPECT_EQ(reply.WireText(), "200-one\r\n200-two\r\n200 three\r\n");
}

TEST(RFCReplyCodeTest, ResetEmptiesAllThree) {
  TQnRFCReply reply = Reply(250, {"x"});
  reply.ResetReply();
  EXPECT_EQ(reply.NumericCode(), 0);
  EXPECT_TRUE(reply.Text().IsEmpty());
  // The reset has to empty this value itself, because setting the number to 0 would leave "250" in
  // place.
  EXPECT_EQ(reply.TextCode(), "");
}

TEST(ParseLinesTest, TakesTheCodeFromTheFirstLine) {
  struct Case {
    TStringList lines;
    int code;
    const char* text_code;
    TStringList text;
  };
  // The first three characters of the first line, trimmed, are the code; the fourth is dropped and
  // the rest is text. So " 99 x" gives 99 and "x". Later lines lose four characters whatever they
  // hold: "plain text" becomes "n text", and "x" becomes empty.
  const Case kCases[] = {
      {{"220-first", "220-second", "220 last"}, 220, "220", {"first", "second", "last"}},
      {{"211-a", "plain text", "x"}, 211, "211", {"a", "n text", ""}},  // cut blindly
      {{"250 done"}, 250, "250", {"done"}},
      {{"ab"}, 0, "ab", {""}},
      {{"220"}, 220, "220", {""}},
      {{" 99 x"}, 99, "99", {"x"}},
      {{"    text"}, 0, "", {"text"}},
  };
  for (const Case& c : kCases) {
    // Starting from a filled reply shows that parsing replaces old values, above all in rows whose
    // new code is 0 or empty.
    TQnRFCReply reply = Reply(500, {"stale"});
    reply.ParseLines(c.lines);
    EXPECT_EQ(reply.NumericCode(), c.code) << c.lines[0];
    EXPECT_EQ(reply.TextCode(), c.text_code) << c.lines[0];
    EXPECT_EQ(reply.Text().Text(), c.text.Text()) << c.lines[0];
  }
}

TEST(ParseLinesTest, AnEmptyListResetsTheReply) {
  TQnRFCReply reply = Reply(500, {"stale"});
  // With no first line there is no code to take, so the old 500 and its text must go rather than
  // survive.
  reply.ParseLines(TStringList());
  EXPECT_FALSE(reply.HasContent());
  EXPECT_EQ(reply.TextCode(), "");
}

TEST(CopyReplyTest, ReplacesAllThreeValuesAsTheyStand) {
  TQnRFCReply source;
  source.SetTextCode("550");
  source.SetCodeAndText(200, "copied");  // TextCode no longer matches the number
  TQnRFCReply destination = Reply(421, {"old", "lines"});

  // The copy runs from the object to the argument. It has to carry the mismatch over: a copy made
  // through SetNumericCode would turn "550" into "200".
  source.CopyReply(destination);
  EXPECT_EQ(destination.NumericCode(), 200);
  EXPECT_EQ(destination.TextCode(), "550");
  EXPECT_EQ(destination.Text().Text(), "copied\r\n");

  TQnRFCReply assigned = Reply(421, {"old"});
  assigned = source;
  EXPECT_EQ(assigned.NumericCode(), 200);
  EXPECT_EQ(assigned.TextCode(), "550");
  EXPECT_EQ(assigned.Text().Text(), "copied\r\n");

  source.Text().Add("more");
  EXPECT_EQ(assigned.Text().Count(), 1);  // the copy owns its own lines
}

TEST(RFCRepliesTest, FindsTheFirstOfACode) {
  TQnRFCReplies replies;
  // Duplicate codes are accepted and both entries stay in the list; a lookup by code then gives
  // the one added earlier.
  replies.Add().SetCodeAndText(220, "first");
  replies.Add().SetCodeAndText(220, "second");
  replies.Add().SetCodeAndText(221, "bye");

  // This must be an ASSERT, since the next line dereferences the result and an unknown code gives
  // null.
  ASSERT_NE(replies.FindByCode(220), nullptr);
  EXPECT_EQ(replies.FindByCode(220)->Text()[0], "first");
  EXPECT_EQ(replies.FindByCode(221)->Text()[0], "bye");
  EXPECT_EQ(replies.FindByCode(500), nullptr);
}

TEST(RFCRepliesTest, FillTextOnlyFillsAReplyWithoutLines) {
  TQnRFCReplies replies;
  // The default text holds two lines, so filling an empty reply turns it into a multi-line one.
  replies.Add().SetCodeAndText(220, "default\r\ngreeting");

  TQnRFCReply empty = Reply(220, {});
  replies.FillText(empty);
  EXPECT_EQ(empty.WireText(), "220-default\r\n220 greeting\r\n");

  TQnRFCReply with_line = Reply(220, {"own"});
  replies.FillText(with_line);
  EXPECT_EQ(with_line.WireText(), "220 own\r\n");

  TQnRFCReply unknown = Reply(500, {});
  // A code without a default is no error; the reply simply keeps its empty text.
  replies.FillText(unknown);
  EXPECT_TRUE(unknown.Text().IsEmpty());
}

}  // namespace
