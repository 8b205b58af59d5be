#include "platform/code_page_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(SameTextInCodePageTest, FoldsEveryLetterOfTheCodePage) {
  struct Case {
    std::string a;
    std::string b;
    bool same;
  };
  const Case kCases[] = {
      {"JÖRG", "jörg", true},
      {"Ångström", "åNGSTRÖM", true},
      {"ΣΟΦΙΑ", "σοφια", true},
      {"ΟΔΟΣ", "οδος", true},  // the final sigma
      {"ЖУК", "жук", true},
      {"alice", "ALICE", true},
      {"", "", true},
      {"jörg", "jorg", false},  // a letter with a mark is another letter
      {"jörg", "jör", false},
      {"ö", "o\xCC\x88", false},  // composed and decomposed stay apart
      // Bytes outside UTF-8 stand for themselves.
      {"J\xD6RG", "j\xD6rg", true},
      {"J\xD6RG", "j\xF6rg", false},
      {"\xC3", "\xC3\xB6", false},
      {"\xC0\xAF", "/", false},  // an overlong form is no character
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(SameTextInCodePage(c.a, c.b), c.same) << c.a << " / " << c.b;
    EXPECT_EQ(SameTextInCodePage(c.b, c.a), c.same) << c.b << " / " << c.a;
  }
}

}  // namespace
