#include "ftp/user_manager.h"

#include <algorithm>
#include <map>
#include <memory>

#include "ftp/password_hash.h"
#include "platform/text.h"
#include "platform/code_page_text.h"

namespace {

bool TextsMatch(std::string_view a, std::string_view b, bool case_sensitive) {
  return case_sensitive ? a == b : SameTextInCodePage(a, b);
}

}  // namespace

bool TQnUserAccount::PasswordMatches(std::string_view password) const {
  // A stored hash is compared exactly: letter case belongs to what was hashed.
  if (IsPasswordHash(password_)) return PasswordHashMatches(password_, password);
  return TextsMatch(password, password_, collection_.CaseSensitivePasswords());
}

void TQnUserAccount::CopyFrom(const TQnUserAccount& other) {
  attributes_.Assign(other.attributes_);
  user_name_ = other.user_name_;
  password_ = other.password_;
  real_name_ = other.real_name_;
}

TQnUserAccount& TQnUserAccounts::NewAccount() {
  return Append(std::make_unique<TQnUserAccount>(*this));
}

TQnUserAccount* TQnUserAccounts::FindAccount(std::string_view user_name) const {
  for (const auto& account : *this) {
    if (TextsMatch(account->UserName(), user_name, case_sensitive_usernames_)) {
      return account.get();
    }
  }
  return nullptr;
}

void TQnUserAccounts::Assign(const TQnUserAccounts& other) {
  if (&other == this) return;
  Clear();
  for (const auto& account : other) NewAccount().CopyFrom(*account);
}

bool TQnUserManager::VerifyCredentials(std::string_view user_name,
                                       std::string_view password) const {
  const TQnUserAccount* account = accounts_.FindAccount(user_name);
  // Where no stored hash is checked, the stand-in is, and its outcome is
  // dropped: the time of a refusal must not tell which names have hashed
  // accounts.
  if (!stand_in_hash_.empty() && (account == nullptr || !IsPasswordHash(account->Password()))) {
    PasswordHashMatches(stand_in_hash_, password);
  }
  if (account == nullptr) return false;
  const bool result = account->PasswordMatches(password);
  // The password stays inside the check: observers learn who tried and how it
  // went, never what was typed.
  NotifyAfterAuthentication(std::string(user_name), std::string(), result);
  return result;
}

void TQnUserManager::PrepareStandInHash() {
  stand_in_hash_.clear();
  std::map<std::string_view, int> kinds;
  int most = 0;
  for (const auto& account : accounts_) {
    if (IsPasswordHash(account->Password())) {
      most = std::max(most, ++kinds[PasswordHashKind(account->Password())]);
    }
  }
  for (const auto& account : accounts_) {
    const std::string& stored = account->Password();
    if (IsPasswordHash(stored) && kinds[PasswordHashKind(stored)] == most) {
      stand_in_hash_ = PasswordHashLike(stored);
      return;
    }
  }
}

void TQnUserManager::NotifyAfterAuthentication(const std::string& user_name,
                                               const std::string& password, bool result) const {
  if (OnAfterAuthentication) OnAfterAuthentication(user_name, password, result);
}
