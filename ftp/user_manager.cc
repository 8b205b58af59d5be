#include "ftp/user_manager.h"

#include <memory>
#include <mutex>
#include <shared_mutex>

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
  bool result = false;
  {
    std::shared_lock<std::shared_mutex> lock(accounts_mutex_);
    const TQnUserAccount* account = accounts_.FindAccount(user_name);
    if (account == nullptr) return false;
    result = account->PasswordMatches(password);
  }
  // The password stays inside the check: observers learn who tried and how it
  // went, never what was typed.
  NotifyAfterAuthentication(std::string(user_name), std::string(), result);
  return result;
}

void TQnUserManager::ReplaceAccounts(const TQnUserAccounts& accounts) {
  std::unique_lock<std::shared_mutex> lock(accounts_mutex_);
  accounts_.Assign(accounts);
}

void TQnUserManager::NotifyAfterAuthentication(const std::string& user_name,
                                               const std::string& password, bool result) const {
  if (OnAfterAuthentication) OnAfterAuthentication(user_name, password, result);
}
