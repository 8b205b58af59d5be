/*
 * Checks how the text of a user settings file becomes the home, rights and limits of each account.
 * Parse turns the whole text into one settings object or throws on a mistake. ForAccount and
 * ForAnonymous then look up what applies to a login, and HomeOf puts the user's name into the home
 * path. The tests cover the defaults, the merging of sections, the limits on paths and the error
 * messages.
 */
#include "ftp/user_settings.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Nothing is read from disk: the name is passed only so that error messages can begin with it.
std::shared_ptr<const TQnUserSettings> Parse(const std::string& text) {
  return TQnUserSettings::Parse(text, "Users.ini");
}

TEST(UserSettingsTest, NoFileGivesEveryAccountAllRightsAndAnonymousReadOnly) {
  const TQnUserSettings none;
  EXPECT_EQ(none.ForAccount("alice")->home, "/");
  EXPECT_EQ(none.ForAccount("alice")->rules.RightsAt("/x"), kAllRights);
  EXPECT_EQ(none.ForAnonymous()->rules.RightsAt("/x"), kReadRights);
  EXPECT_EQ(none.ForAnonymous()->home, "/");
}

TEST(UserSettingsTest, AnAccountsSectionOverridesTheStarSectionKeyByKey) {
  const auto settings = Parse(
      "; customers\r\n"
      "[*]\r\n"
      "Home = /customers/%u\r\n"
      "Rights = read\r\n"
      "Rights /incoming = list, upload\r\n"
      "\r\n"
      "[Bob]\r\n"
      "Rights = all\r\n"
      "Rights /incoming = upload\r\n"
      "CreateHome = 1\r\n"
      "QuotaBytes = 1000\r\n"
      "[anonymous]\r\n"
      "Home = /pub/../pub/\r\n");
  const auto bob = settings->ForAccount("BOB");  // letter case ignored
  // [Bob] sets no Home, so the one from [*] applies, with %u replaced by the name passed to
  // HomeOf.
  EXPECT_EQ(bob->HomeOf("bob"), "/customers/bob");
  EXPECT_EQ(bob->rules.RightsAt("/a"), kAllRights);
  // The account's value replaces the [*] value for the same key and is not added to it: "list" is
  // gone and only upload remains.
  EXPECT_EQ(bob->rules.RightsAt("/incoming/f"), arUpload);
  EXPECT_TRUE(bob->create_home);
  EXPECT_EQ(bob->quota_bytes, 1000);
  const auto carol = settings->ForAccount("carol");  // no section: [*]
  EXPECT_EQ(carol->HomeOf("carol"), "/customers/carol");
  EXPECT_EQ(carol->rules.RightsAt("/a"), kReadRights);
  // The rule for /incoming takes the place of the general "read" there, so carol can list and
  // upload but not read.
  EXPECT_EQ(carol->rules.RightsAt("/incoming"), arList | arUpload);
  EXPECT_FALSE(carol->create_home);
  // [*] never reaches anonymous: it keeps its read-only default.
  const auto anonymous = settings->ForAnonymous();
  // The path is normalized: "/pub/../pub/" loses its detour and its trailing slash.
  EXPECT_EQ(anonymous->home, "/pub");
  EXPECT_EQ(anonymous->rules.RightsAt("/incoming"), kReadRights);
}

TEST(UserSettingsTest, AHomeCannotClimbAboveTheRoot) {
  const auto settings = Parse("[*]\nHome=/users/%u\n");
  // The name goes in first, giving /users/../../etc. The first ".." removes "users", the second
  // has nothing left to remove, and "/etc" remains.
  EXPECT_EQ(settings->ForAccount("x")->HomeOf("../../etc"), "/etc");
  EXPECT_EQ(Parse("[a]\nHome=../..\n")->ForAccount("a")->HomeOf("a"), "/");
}

TEST(UserSettingsTest, AMistakeNamesTheFileTheLineAndTheKey) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case kCases[] = {
      {"[a]\nRights = list, lsit\n", "Users.ini line 2: Rights: unknown right \"lsit\""},
      {"[a]\n\nHomee = /x\n", "Users.ini line 3: Homee: unknown key"},
      {"[a]\nRights incoming = read\n", "Users.ini line 2: Rights incoming: the folder must start"},
      {"[a]\nDisabled = yes\n", "Users.ini line 2: Disabled: must be 0 or 1"},
      {"[a]\nUploadRate = -5\n", "Users.ini line 2: UploadRate: must be a whole number"},
      {"[a]\nHome=/x\n[A]\nhome=/y\n", "Users.ini line 4: home: given twice (first on line 2)"},
      {"Home=/x\n", "Users.ini line 1: Home: a key before the first section"},
      {"[a]\nHome\n", "Users.ini line 2: Home: not a key = value line"},
      {"[a]\nRights =\n", "Users.ini line 2: Rights: no rights given"},
  };
  for (const Case& c : kCases) {
    try {
      Parse(c.text);
      // Reached only when Parse accepted the faulty text. An exception of another type is not
      // caught here and fails the test as well.
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const EQnUserSettingsError& error) {
      // rfind with position 0 can match only at the start, so the table may give just the
      // beginning of a longer message.
      EXPECT_EQ(std::string(error.what()).rfind(c.message, 0), 0u) << error.what();
    }
  }
}

}  // namespace
