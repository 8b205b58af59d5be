/*
 * Checks how the user manager decides whether a name and password belong to an account.
 * VerifyCredentials looks up the first account whose name matches, compares the password with that
 * account alone, and then fires OnAfterAuthentication with the password blanked; an unknown name
 * ends the check without the event. Two flags, one for names and one for passwords, decide whether
 * letter case counts. Further tests cover the lookup itself, an empty manager, copying a set of
 * accounts and letters outside ASCII.
 */
#include "ftp/user_manager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Check {
  std::string user_name;
  std::string password;
  bool result;
};

// The order of the accounts matters to the tests: Alice is at index 0, bob at 1 and ALICE at 2.
// Each event is noted in seen_ during the VerifyCredentials call itself.
class UserManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Add("Alice", "Secret");
    Add("bob", "");
    Add("ALICE", "second");  // shadowed by the first Alice unless names regard case
    manager_.OnAfterAuthentication = [this](const std::string& user, const std::string& pass,
                                            bool result) {
      seen_.push_back({user, pass, result});
    };
  }

  void Add(const char* name, const char* password) {
    TQnUserAccount& account = manager_.Accounts().NewAccount();
    account.SetUserName(name);
    account.SetPassword(password);
    account.SetRealName("Real");
  }

  TQnUserManager manager_;
  std::vector<Check> seen_;
};

TEST_F(UserManagerTest, VerifiesCredentialsByTheCaseFlags) {
  struct Case {
    bool names_case;
    bool passwords_case;
    const char* user;
    const char* password;
    bool want;
    bool event;  // the event fires only for a known name
  };
  // A wrong password does not send the search on to a later account: "alice" with "second" stops
  // at Alice, whose password is "Secret", and fails although ALICE has that password. In the last
  // row "ALICE" also means the first account, so "Secret" is right.
  const Case kCases[] = {
      {false, false, "Alice", "Secret", true, true},
      {false, false, "aLiCe", "sEcReT", true, true},   // both differ only in case
      {false, false, "alice", "second", false, true},  // the later duplicate never wins
      {false, false, "Alice", "", false, true},
      {false, false, "bob", "", true, true},  // empty matches empty
      {false, false, "bob", "x", false, true},
      {false, false, "carol", "Secret", false, false},  // unknown name
      {false, false, "", "", false, false},
      {true, false, "alice", "Secret", false, false},  // name case now counts
      {true, false, "ALICE", "SECOND", true, true},    // finds the second account
      {false, true, "Alice", "secret", false, true},   // password case counts
      {false, true, "ALICE", "Secret", true, true},
  };
  for (const Case& c : kCases) {
    // All rows share one manager, so each sets both flags anew and clears the events of the row
    // before.
    manager_.SetCaseSensitiveUsernames(c.names_case);
    manager_.SetCaseSensitivePasswords(c.passwords_case);
    seen_.clear();
    EXPECT_EQ(manager_.VerifyCredentials(c.user, c.password), c.want)
        << c.user << "/" << c.password << " names_case=" << c.names_case
        << " passwords_case=" << c.passwords_case;
    if (c.event) {
      // Must be an ASSERT: it leaves the test before seen_[0] would be read from an empty vector.
      ASSERT_EQ(seen_.size(), 1u) << c.user;
      // The event carries the name as the client typed it, "aLiCe" for instance, not the stored
      // spelling.
      EXPECT_EQ(seen_[0].user_name, c.user);
      EXPECT_EQ(seen_[0].password, "") << "the event must never see the password";
      EXPECT_EQ(seen_[0].result, c.want);
    } else {
      EXPECT_TRUE(seen_.empty()) << c.user;
    }
  }
}

// The manager's setters must show through Accounts(), since lookups made directly on the
// collection follow the same flags.
TEST_F(UserManagerTest, FlagsLiveInTheCollection) {
  EXPECT_FALSE(manager_.CaseSensitiveUsernames());
  EXPECT_FALSE(manager_.CaseSensitivePasswords());
  manager_.SetCaseSensitiveUsernames(true);
  manager_.SetCaseSensitivePasswords(true);
  EXPECT_TRUE(manager_.Accounts().CaseSensitiveUsernames());
  EXPECT_TRUE(manager_.Accounts().CaseSensitivePasswords());
}

// Comparing addresses proves that the lookup returns the stored account and not a copy. With name
// case on, "ALICE" passes over index 0 and reaches index 2.
TEST_F(UserManagerTest, FindAccountReturnsTheFirstMatchInOrder) {
  EXPECT_EQ(manager_.Accounts().FindAccount("alice"), &manager_.Accounts().AccountAt(0));
  EXPECT_EQ(manager_.Accounts().FindAccount("BOB"), &manager_.Accounts().AccountAt(1));
  EXPECT_EQ(manager_.Accounts().FindAccount("nobody"), nullptr);
  manager_.SetCaseSensitiveUsernames(true);
  EXPECT_EQ(manager_.Accounts().FindAccount("ALICE"), &manager_.Accounts().AccountAt(2));
}

// With no accounts, an empty name and password must not count as a match.
TEST(UserManagerEmptyTest, RefusesEveryoneWithoutTheEvent) {
  TQnUserManager manager;
  int calls = 0;
  manager.OnAfterAuthentication = [&](const std::string&, const std::string&, bool) { ++calls; };
  EXPECT_FALSE(manager.VerifyCredentials("", ""));
  EXPECT_FALSE(manager.VerifyCredentials("anyone", "anything"));
  EXPECT_EQ(calls, 0);
}

TEST(UserManagerCopyTest, AssigningAccountsCopiesThemWithTheTargetsFlags) {
  TQnUserAccounts source;
  TQnUserAccount& account = source.NewAccount();
  account.SetUserName("eve");
  account.SetPassword("Pw");
  account.SetRealName("Eve E.");
  account.Attributes().Add("admin");

  TQnUserManager manager;
  // Set before the accounts are assigned: the source has its flag off, so if assignment took over
  // the flags, "pw" would pass for "Pw" at the end.
  manager.SetCaseSensitivePasswords(true);
  manager.SetAccounts(source);
  source.AccountAt(0).SetPassword("changed");  // the copy is independent

  ASSERT_EQ(manager.Accounts().Count(), 1);
  const TQnUserAccount& copy = manager.Accounts().AccountAt(0);
  EXPECT_EQ(copy.RealName(), "Eve E.");
  ASSERT_EQ(copy.Attributes().Count(), 1);
  EXPECT_EQ(copy.Attributes()[0], "admin");
  EXPECT_TRUE(manager.VerifyCredentials("EVE", "Pw"));
  EXPECT_FALSE(manager.VerifyCredentials("eve", "pw"));  // the manager's flag applies
}

}  // namespace

namespace {

// Letter case is ignored for every letter, not only for A-Z.
TEST(UserManagerCaseTest, IgnoresTheCaseOfNonAsciiLetters) {
  // In UTF-8 "ö" and "Ö" differ in their second byte, so folding only A-Z would refuse this user.
  // "ß" is the same in both spellings, so no change of length is asked for.
  TQnUserManager manager;
  TQnUserAccount& account = manager.Accounts().NewAccount();
  account.SetUserName("jörg");
  account.SetPassword("Straße-Ölfeld");
  EXPECT_TRUE(manager.VerifyCredentials("JÖRG", "STRAßE-ÖLFELD"));
  EXPECT_TRUE(manager.VerifyCredentials("Jörg", "straße-ölfeld"));
  // Ignoring case does not drop the umlaut: "O" and "Ö" remain different letters.
  EXPECT_FALSE(manager.VerifyCredentials("JORG", "Straße-Ölfeld"));
  manager.SetCaseSensitivePasswords(true);
  EXPECT_FALSE(manager.VerifyCredentials("JÖRG", "STRAßE-ÖLFELD"));
  EXPECT_TRUE(manager.VerifyCredentials("JÖRG", "Straße-Ölfeld"));
  manager.SetCaseSensitiveUsernames(true);
  // The password is exact here, so the refusal comes from the name alone: "JÖRG" is no longer
  // "jörg".
  EXPECT_FALSE(manager.VerifyCredentials("JÖRG", "Straße-Ölfeld"));
}

}  // namespace
