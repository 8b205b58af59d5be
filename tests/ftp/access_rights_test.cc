/*
 * Checks how rights are read from words and how folder rules decide the rights at a path. Rights
 * are bit masks: ParseRights fills one and RightsText writes it out again. TQnAccessRules starts
 * from default rights that folders override, the deepest matching folder winning, and can also
 * tell whether a path or something below it grants any right.
 */
#include "ftp/access_rights.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ParseRightsTest, ReadsWordsAndTheirShortHands) {
  struct Case {
    const char* text;
    bool ok;
    unsigned want;
    const char* bad_word;
  };
  const Case kCases[] = {
      {"list, upload", true, arList | arUpload, ""},
      {"READ", true, kReadRights, ""},
      {"all", true, kAllRights, ""},
      {"none", true, kNoRights, ""},
      {"read,rename  settime", true, kReadRights | arRename | arSettime, ""},
      {"list, uplaod", false, 0, "uplaod"},
      {" , ", false, 0, ""},  // no word at all is a mistake, not "none"
  };
  for (const Case& c : kCases) {
    // A junk start value, so a successful parse must store its result, even for "none".
    unsigned rights = 12345;
    std::string bad_word;
    EXPECT_EQ(ParseRights(c.text, rights, bad_word), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(rights, c.want) << c.text;
    } else {
      EXPECT_EQ(bad_word, c.bad_word) << c.text;
    }
  }
  EXPECT_EQ(RightsText(arList | arUpload), "list, upload");
}

TEST(AccessRulesTest, TheMostSpecificFolderWins) {
  // A deeper folder replaces the rights of its parent instead of adding to them: /incoming/secret
  // allows upload but no longer list.
  TQnAccessRules rules(kReadRights);
  rules.SetFolderRights("/incoming", arList | arUpload);
  rules.SetFolderRights("/incoming/secret", arUpload);
  rules.SetFolderRights("/a", kAllRights);  // set after a deeper folder: order must not matter
  struct Case {
    const char* path;
    unsigned want;
  };
  const Case kCases[] = {
      {"/", kReadRights},
      {"/file", kReadRights},
      {"/incoming", arList | arUpload},
      {"/incoming/x.txt", arList | arUpload},
      {"/incomingx", kReadRights},  // a name that merely starts like the folder
      {"/incoming/secret/y", arUpload},
      {"/incoming/secretive", arList | arUpload},
      {"/a/b/c", kAllRights},
  };
  for (const Case& c : kCases) EXPECT_EQ(rules.RightsAt(c.path), c.want) << c.path;
}

TEST(AccessRulesTest, AFolderWithoutRightsCanBeEnteredOnTheWayToOneWithRights) {
  TQnAccessRules rules(kNoRights);
  rules.SetFolderRights("/drop/box", arUpload);
  rules.SetFolderRights("/closed", kNoRights);
  // "/" and "/drop" grant nothing themselves but lead to /drop/box. "/dropbox" merely shares its
  // letters.
  EXPECT_TRUE(rules.AnyRightAtOrBelow("/"));
  EXPECT_TRUE(rules.AnyRightAtOrBelow("/drop"));
  EXPECT_TRUE(rules.AnyRightAtOrBelow("/drop/box/deeper"));
  EXPECT_FALSE(rules.AnyRightAtOrBelow("/closed"));
  EXPECT_FALSE(rules.AnyRightAtOrBelow("/dropbox"));
}

}  // namespace
