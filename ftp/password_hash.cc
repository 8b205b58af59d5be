#include "ftp/password_hash.h"

#include <crypt.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr std::array<std::string_view, 4> kHashPrefixes = {"$y$", "$6$", "$5$", "$2b$"};

// Takes as long for every pair of one length, so that the time of a refusal
// tells nothing of how much of the hash was right.
bool SameBytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

}  // namespace

bool IsPasswordHash(std::string_view stored) {
  for (std::string_view prefix : kHashPrefixes) {
    if (stored.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

bool PasswordHashMatches(std::string_view hash, std::string_view password) {
  if (password.find('\0') != std::string_view::npos) return false;
  const std::string phrase(password);
  const std::string setting(hash);
  // On the heap: the work area is some 32 KiB, too much for a session's small
  // stack; value-initialised, as the library asks of a first use.
  auto data = std::make_unique<crypt_data>();
  const char* result =
      crypt_rn(phrase.c_str(), setting.c_str(), data.get(), static_cast<int>(sizeof(crypt_data)));
  const bool matches = result != nullptr && SameBytes(result, hash);
  // The work area held the password and its intermediate state.
  explicit_bzero(data.get(), sizeof(crypt_data));
  return matches;
}
