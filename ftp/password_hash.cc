#include "ftp/password_hash.h"

#include <crypt.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>

namespace {

// The phrase of the stand-in hashes PasswordHashLike makes: what a check
// against one finds is never used, so any fixed text does.
constexpr const char* kFixedPhrase = "no account has this password";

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

bool IsMethodNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// The hash of `phrase` with the settings of `setting`, or none when the
// library cannot use them (it then answers with a failure token starting "*").
std::optional<std::string> Crypt(std::string_view phrase, std::string_view setting) {
  const std::string phrase_text(phrase);
  const std::string setting_text(setting);
  // On the heap: the work area is some 32 KiB, too much for a session's small
  // stack; value-initialised, as the library asks of a first use.
  auto data = std::make_unique<crypt_data>();
  const char* result = crypt_rn(phrase_text.c_str(), setting_text.c_str(), data.get(),
                                static_cast<int>(sizeof(crypt_data)));
  std::optional<std::string> hash;
  if (result != nullptr && result[0] != '*') hash.emplace(result);
  // The work area held the password and its intermediate state.
  explicit_bzero(data.get(), sizeof(crypt_data));
  return hash;
}

}  // namespace

bool IsPasswordHash(std::string_view stored) {
  if (stored.size() < 3 || stored[0] != '$') return false;
  size_t end = 1;
  while (end < stored.size() && IsMethodNameCharacter(stored[end])) ++end;
  return end > 1 && end < stored.size() && (stored[end] == '$' || stored[end] == ',');
}

bool PasswordHashUsable(std::string_view hash) {
  if (hash.find('\0') != std::string_view::npos) return false;
  const std::optional<std::string> made = Crypt("", hash);
  return made && made->size() == hash.size();
}

bool PasswordHashMatches(std::string_view hash, std::string_view password) {
  if (password.find('\0') != std::string_view::npos) return false;
  const std::optional<std::string> made = Crypt(password, hash);
  return made && SameBytes(*made, hash);
}

std::string_view PasswordHashKind(std::string_view hash) {
  // bcrypt writes salt and checksum as one field after its cost; the other
  // methods give each a field of its own after their settings.
  const bool bcrypt = hash.size() > 2 && hash[1] == '2';
  size_t end = std::string_view::npos;
  if (bcrypt) {
    end = hash.find('$', hash.find('$', 1) + 1);
  } else {
    const size_t last = hash.rfind('$');
    if (last != std::string_view::npos && last > 0) end = hash.rfind('$', last - 1);
  }
  return end == std::string_view::npos || end == 0 ? hash.substr(0, hash.find_first_of("$,", 1))
                                                   : hash.substr(0, end);
}

std::string PasswordHashLike(std::string_view hash) {
  return Crypt(kFixedPhrase, hash).value_or(std::string());
}
