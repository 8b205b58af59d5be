#include "ftp/user_manager.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "ftp/password_hash.h"
#include "platform/text.h"
#include "platform/code_page_text.h"

namespace {

// Names and passwords share this rule under separate flags; with the flag set, "Bob" and "bob"
// differ.
bool TextsMatch(std::string_view a, std::string_view b, bool case_sensitive) {
  return case_sensitive ? a == b : SameTextInCodePage(a, b);
}

// The stand-in hash for `accounts`: one made like the first hash of the kind
// most of them use; on a tie, of the tied kinds the one first in the
// accounts. Empty when no account has a hash.
std::string StandInHashFor(const TQnUserAccounts& accounts) {
  std::map<std::string_view, int> kinds;
  int most = 0;
  for (const auto& account : accounts) {
    if (IsPasswordHash(account->Password())) {
      most = std::max(most, ++kinds[PasswordHashKind(account->Password())]);
    }
  }
  for (const auto& account : accounts) {
    const std::string& stored = account->Password();
    if (IsPasswordHash(stored) && kinds[PasswordHashKind(stored)] == most) {
      return PasswordHashLike(stored);
    }
  }
  return std::string();
}

}  // namespace

bool TQnUserAccount::PasswordMatches(std::string_view password) const {
  // A stored hash is compared exactly: letter case belongs to what was hashed.
  if (IsPasswordHash(password_)) return PasswordHashMatches(password_, password);
  return TextsMatch(password, password_, collection_.CaseSensitivePasswords());
}

void TQnUserAccount::CopyFrom(const TQnUserAccount& other) {
  // The collection_ reference is not copied, so a copy follows the password flag of the collection
  // it lives in.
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
  // Without this, Clear would empty the very list about to be copied.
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
    // Where no stored hash is checked, the stand-in is, and its outcome is
    // dropped: the time of a refusal must not tell which names have hashed
    // accounts.
    if (!stand_in_hash_.empty() && (account == nullptr || !IsPasswordHash(account->Password()))) {
      PasswordHashMatches(stand_in_hash_, password);
    }
    if (account == nullptr) return false;
    result = account->PasswordMatches(password);
  }
  // The password stays inside the check: observers learn who tried and how it
  // went, never what was typed.
  NotifyAfterAuthentication(std::string(user_name), std::string(), result);
  return result;
}

bool TQnUserManager::HasAccount(std::string_view user_name) const {
  std::shared_lock<std::shared_mutex> lock(accounts_mutex_);
  return accounts_.FindAccount(user_name) != nullptr;
}

void TQnUserManager::ReplaceAccounts(const TQnUserAccounts& accounts) {
  // Made before the lock is taken: it costs as much as a check of a password.
  std::string stand_in_hash = StandInHashFor(accounts);
  std::unique_lock<std::shared_mutex> lock(accounts_mutex_);
  accounts_.Assign(accounts);
  stand_in_hash_ = std::move(stand_in_hash);
}

void TQnUserManager::PrepareStandInHash() { stand_in_hash_ = StandInHashFor(accounts_); }

void TQnUserManager::NotifyAfterAuthentication(const std::string& user_name,
                                               const std::string& password, bool result) const {
  // Calling an empty std::function would throw std::bad_function_call.
  if (OnAfterAuthentication) OnAfterAuthentication(user_name, password, result);
}
