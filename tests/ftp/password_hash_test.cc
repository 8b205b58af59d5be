// Accounts whose password field holds a crypt(3) hash, checked through the
// user manager as the log-in checks them.

#include <gtest/gtest.h>

#include <string>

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

TEST(PasswordHashTest, OtherFieldsStayPlainPasswords) {
  struct Case {
    const char* stored;
    const char* password;
    bool want;
  };
  const Case kCases[] = {
      {"$1$abc$def", "$1$ABC$DEF", true},  // an MD5 hash is not accepted as one
      {"$2a$05$x", "$2A$05$X", true},
      {"y$abc", "Y$ABC", true},
      {"plain", "PLAIN", true},
  };
  for (const Case& c : kCases) {
    EXPECT_FALSE(IsPasswordHash(c.stored)) << c.stored;
    TQnUserManager manager;
    TQnUserAccount& account = manager.Accounts().NewAccount();
    account.SetUserName("dave");
    account.SetPassword(c.stored);
    EXPECT_EQ(manager.VerifyCredentials("dave", c.password), c.want) << c.stored;
  }
}

}  // namespace
