// Accounts whose password field holds a crypt(3) hash, checked through the
// user manager as the log-in checks them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ftp/password_hash.h"
#include "ftp/user_manager.h"

namespace {

using namespace std::string_literals;

// Made with `mkpasswd -m METHOD 'Secret pass'`, one per accepted kind.
constexpr const char* kYescrypt = "$y$j9T$Ce4hROQBMP8HgnzUMEmHU0$f7OdY/p9c/WwDNEWOrF1ygD/eWK9upWMJOiz9HmqhW8";
constexpr const char* kSha512 =
    "$6$HJfst.8I9bEGaP19$rrqQHa1RGJqgN.Ai5YM19pkyv1GMWZw03KKKQfyGnufeQb4tpd5Z9XpHpNtzgyIuMCaDouqKutNN97Vpz6lVM/";
constexpr const char* kSha256 = "$5$XK7PfdGXIlKLTYRb$tmwBAQnWuIRK8oGty.mesHkm5GD4Cp1flJDpjtgQ8N7";
constexpr const char* kBcrypt = "$2b$05$H0cMBzLeiMWS1.KCKVb7ce7fMvvK5b4FjqxRrsI2k5zLI2M10ps/G";
// Of other methods: `htpasswd -B` writes "$2y$", older bcrypt "$2a$",
// `openssl passwd -1` "$1$"; made with crypt(3) and `openssl passwd -1`.
constexpr const char* kBcrypt2y = "$2y$05$rTq0mWn3kXh6Lc1pB8vZ9eZOAse5I7iqC84AfZ2N6T2EIfDxj2VVi";
constexpr const char* kBcrypt2a = "$2a$05$Jd4sPq7yNw2eRt5uVx8zAOEoIRkr1BwQWSswex2yA/LTb3hU2zWZW";
constexpr const char* kMd5 = "$1$Qn7xKp2w$kUIJPgSIq9k26gNsImLhl.";
constexpr const char* kGostYescrypt =
    "$gy$j9T$Hm3qZt8LwPc5Rx1Nv7Bk0.$N8OMmWC3rXGMUc.Eml1D/17Az77ESqEUan28kGfpya.";
constexpr const char* kSha512Rounds =
    "$6$rounds=1000$k2Lp9QwErTy$lQXqLaT5ev.8OivzayLEAW2nQya7Wi/tQ7yDyT50t5j2ATm7YBnakmeK73HC93qTpODYsqYUXKfO2hYj0Z32l1";
constexpr const char* kYescryptCostlier =
    "$y$jDT$Hm3qZt8LwPc5Rx1Nv7Bk0.$I/1dcS0mSZQTrsAc7jUqhqlffV5j7zgOFlmK6ZDAqW9";

TEST(PasswordHashTest, AHashIsMatchedOnlyByItsPasswordExactly) {
  struct Case {
    const char* hash;
    std::string password;
    bool want;
  };
  const Case kCases[] = {
      {kYescrypt, "Secret pass", true},
      {kYescrypt, "secret pass", false},  // letter case counts even with the flag off
      {kYescrypt, "Secret pas", false},
      {kYescrypt, "", false},
      {kYescrypt, kYescrypt, false},  // the hash itself is no password
      {kYescrypt, "Secret pass\0tail"s, false},  // the library would stop at the NUL
      {kSha512, "Secret pass", true},
      {kSha512, "SECRET PASS", false},
      {kSha512, kSha512, false},
      {kSha256, "Secret pass", true},
      {kSha256, "Secret pass ", false},
      {kBcrypt, "Secret pass", true},
      {kBcrypt, "Secret Pass", false},
      // Hashes of other methods are hashes too, never text to compare.
      {kBcrypt2y, "Secret pass", true},
      {kBcrypt2y, kBcrypt2y, false},
      {kBcrypt2a, "Secret pass", true},
      {kBcrypt2a, "$2A$05$JD4SPQ7YNW2ERT5UVX8ZAOEOIRKR1BWQWSSWEX2YA/LTB3HU2ZWZW", false},
      {kMd5, "Secret pass", true},
      {kMd5, kMd5, false},
      {kGostYescrypt, "Secret pass", true},
      {kSha512Rounds, "Secret pass", true},
      {kSha512Rounds, "secret pass", false},
      {"$6$", "", false},  // malformed hashes match nothing, not even themselves
      {"$6$", "$6$", false},
      {"$y$broken", "$y$broken", false},
  };
  for (const Case& c : kCases) {
    TQnUserManager manager;
    TQnUserAccount& account = manager.Accounts().NewAccount();
    account.SetUserName("carol");
    account.SetPassword(c.hash);
    EXPECT_EQ(manager.VerifyCredentials("CAROL", c.password), c.want)
        << c.hash << " / " << c.password;
  }
}

TEST(PasswordHashTest, FieldsThatAreNoCryptSettingStayPlainPasswords) {
  struct Case {
    const char* stored;
    const char* password;
  };
  const Case kCases[] = {
      {"y$abc", "Y$ABC"},       // no leading "$"
      {"$$money$$", "$$MONEY$$"},  // no method name
      {"$Abc$def", "$aBC$DEF"},  // method names are lower case
      {"$abc", "$ABC"},          // the name ends nowhere
      {"_J9..abcd", "_j9..ABCD"},  // the old DES forms are not "$id$"
      {"plain", "PLAIN"},
  };
  for (const Case& c : kCases) {
    EXPECT_FALSE(IsPasswordHash(c.stored)) << c.stored;
    TQnUserManager manager;
    TQnUserAccount& account = manager.Accounts().NewAccount();
    account.SetUserName("dave");
    account.SetPassword(c.stored);
    EXPECT_TRUE(manager.VerifyCredentials("dave", c.password)) << c.stored;
  }
}

TEST(PasswordHashTest, TheLibraryCanUseOnlyWholeHashesOfMethodsItKnows) {
  struct Case {
    std::string hash;
    bool want;
  };
  const Case kCases[] = {
      {kYescrypt, true},
      {kBcrypt2y, true},
      {kMd5, true},
      {kGostYescrypt, true},
      {kSha512Rounds, true},
      {"$1$", false},                          // a setting without its hash
      {std::string(kYescrypt) + "x", false},  // lengthened
      {std::string(kMd5).substr(0, 20), false},  // cut
      {"$y$broken", false},
      {"$argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$aGFzaA", false},  // a method it lacks
      {"$2q$05$rTq0mWn3kXh6Lc1pB8vZ9eZOAse5I7iqC84AfZ2N6T2EIfDxj2VVi", false},
  };
  for (const Case& c : kCases) {
    EXPECT_TRUE(IsPasswordHash(c.hash)) << c.hash;
    EXPECT_EQ(PasswordHashUsable(c.hash), c.want) << c.hash;
  }
}

TEST(PasswordHashTest, AKindIsTheMethodWithItsCost) {
  struct Case {
    const char* hash;
    const char* kind;
  };
  const Case kCases[] = {
      {kYescrypt, "$y$j9T"},
      {kYescryptCostlier, "$y$jDT"},
      {kBcrypt, "$2b$05"},  // salt and checksum share bcrypt's last field
      {kSha512, "$6"},
      {kSha512Rounds, "$6$rounds=1000"},
      {kMd5, "$1"},
  };
  for (const Case& c : kCases) EXPECT_EQ(PasswordHashKind(c.hash), c.kind) << c.hash;
}

TEST(PasswordHashTest, TheStandInHashIsOfTheKindMostAccountsUse) {
  struct Case {
    std::vector<const char*> passwords;
    const char* want_kind;  // "": no stand-in
  };
  const Case kCases[] = {
      {{kMd5, "plain", kYescryptCostlier, kYescrypt, kBcrypt, kYescrypt}, "$y$j9T"},
      {{kBcrypt, kMd5, kMd5, kBcrypt}, "$2b$05"},  // a tie: the kind met first
      {{"plain", "other"}, ""},
      {{}, ""},
  };
  for (const Case& c : kCases) {
    TQnUserManager manager;
    for (const char* password : c.passwords) {
      TQnUserAccount& account = manager.Accounts().NewAccount();
      account.SetUserName("user");
      account.SetPassword(password);
    }
    manager.PrepareStandInHash();
    const std::string& stand_in = manager.StandInHash();
    if (*c.want_kind == '\0') {
      EXPECT_EQ(stand_in, "") << c.passwords.size();
      continue;
    }
    EXPECT_EQ(PasswordHashKind(stand_in), c.want_kind);
    EXPECT_TRUE(PasswordHashUsable(stand_in)) << stand_in;
    for (const char* password : c.passwords) EXPECT_NE(stand_in, password);
    EXPECT_FALSE(PasswordHashMatches(stand_in, "Secret pass"));
  }
}

}  // namespace
