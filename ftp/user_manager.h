#ifndef QNT_FTP_USER_MANAGER_H_
#define QNT_FTP_USER_MANAGER_H_

#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "platform/component.h"
#include "platform/owned_collection.h"
#include "platform/string_list.h"

class TQnUserAccounts;

// One account that may log in. Created by TQnUserAccounts::NewAccount, which
// owns it; the account knows its collection for the password flag.
class TQnUserAccount {
 public:
  explicit TQnUserAccount(const TQnUserAccounts& collection) : collection_(collection) {}
  TQnUserAccount(const TQnUserAccount&) = delete;
  TQnUserAccount& operator=(const TQnUserAccount&) = delete;

  // Free-form lines; SetAttributes copies the given lines.
  TStringList& Attributes() { return attributes_; }
  const TStringList& Attributes() const { return attributes_; }
  void SetAttributes(const TStringList& lines) { attributes_.Assign(lines); }

  const std::string& UserName() const { return user_name_; }
  void SetUserName(std::string_view name) { user_name_ = name; }
  const std::string& Password() const { return password_; }
  void SetPassword(std::string_view password) { password_ = password; }
  const std::string& RealName() const { return real_name_; }
  void SetRealName(std::string_view name) { real_name_ = name; }

  // Whether `password` equals the stored one, with letter case regarded only when
  // the collection's password flag is set. An empty password matches an empty one.
  // A stored crypt(3) hash (any "$id$..." field, IsPasswordHash) is matched only
  // by the password it was made from, letter case always regarded; one the
  // library cannot use matches nothing.
  bool PasswordMatches(std::string_view password) const;

  // Copies name, password, real name and attributes of `other`.
  void CopyFrom(const TQnUserAccount& other);

 private:
  const TQnUserAccounts& collection_;
  TStringList attributes_;
  std::string user_name_;
  std::string password_;
  std::string real_name_;
};

// The accounts of one manager, in the order they were added, with the two
// letter-case flags (both false when made). Filled before the server listens and
// only read afterwards, so concurrent FindAccount calls need no lock.
class TQnUserAccounts : public TOwnedCollection<TQnUserAccount> {
 public:
  TQnUserAccounts() = default;

  // Appends an account with empty texts and attributes and returns it.
  // Duplicate names are not refused.
  TQnUserAccount& NewAccount();
  // The first account, in collection order, whose UserName matches `user_name`
  // (letter case ignored unless CaseSensitiveUsernames); nullptr when none does.
  TQnUserAccount* FindAccount(std::string_view user_name) const;
  // The account at a 0-based index; EListError outside.
  TQnUserAccount& AccountAt(int index) const { return At(index); }

  // Replaces the accounts by copies of `other`'s; the flags are kept.
  void Assign(const TQnUserAccounts& other);

  bool CaseSensitiveUsernames() const { return case_sensitive_usernames_; }
  void SetCaseSensitiveUsernames(bool value) { case_sensitive_usernames_ = value; }
  bool CaseSensitivePasswords() const { return case_sensitive_passwords_; }
  void SetCaseSensitivePasswords(bool value) { case_sensitive_passwords_ = value; }

 private:
  bool case_sensitive_usernames_ = false;
  bool case_sensitive_passwords_ = false;
};

// AUsername, APassword, AAuthenticationResult (by value: the handler cannot change it).
using TOnAfterAuthentication = std::function<void(
    const std::string& AUsername, const std::string& APassword, bool AAuthenticationResult)>;

// The in-memory account store asked by the FTP log-in. A plain component (it holds
// no socket stack). VerifyCredentials may run on many session threads at once; it
// only reads accounts, flags and the stand-in hash, which are set before the
// server listens.
class TQnUserManager : public TQnBaseComponent {
 public:
  TQnUserManager() = default;

  TQnUserAccounts& Accounts() { return accounts_; }
  const TQnUserAccounts& Accounts() const { return accounts_; }
  // Copies the accounts of `accounts` into this manager's collection.
  void SetAccounts(const TQnUserAccounts& accounts) { accounts_.Assign(accounts); }

  bool CaseSensitiveUsernames() const { return accounts_.CaseSensitiveUsernames(); }
  void SetCaseSensitiveUsernames(bool value) { accounts_.SetCaseSensitiveUsernames(value); }
  bool CaseSensitivePasswords() const { return accounts_.CaseSensitivePasswords(); }
  void SetCaseSensitivePasswords(bool value) { accounts_.SetCaseSensitivePasswords(value); }

  // True when an account named `user_name` exists and `password` matches it.
  // For a known name OnAfterAuthentication is told the name and the result; it is
  // never given the password (it receives an empty text). Raises nothing of its
  // own; an error raised by the event handler passes on. A name without an
  // account, or an account whose password is plain text, costs a check against
  // the stand-in hash (PrepareStandInHash), so the time of the answer does not
  // tell them from an account with a hash.
  bool VerifyCredentials(std::string_view user_name, std::string_view password) const;

  // Whether an account named `user_name` exists, as the accounts stand now;
  // any thread, beside a reload.
  bool HasAccount(std::string_view user_name) const;

  // Replaces the accounts by copies of `accounts` (a reload) while sessions
  // verify credentials: each check sees either the old accounts or the new.
  // Any thread; Accounts() is then the caller's to read only on that thread.
  void ReplaceAccounts(const TQnUserAccounts& accounts);
  // Chooses the stand-in hash from the accounts' hashes: one made like the
  // first hash of the kind (PasswordHashKind) most of them use; on a tie, of
  // the tied kinds the one first in the accounts. None when no account has a
  // hash, or the library cannot use the chosen one. Call once the accounts are
  // filled, before the server listens; takes as long as one check of a password.
  void PrepareStandInHash();
  // The hash PrepareStandInHash chose; empty for none.
  const std::string& StandInHash() const { return stand_in_hash_; }

  // Calls OnAfterAuthentication when it is assigned.
  void NotifyAfterAuthentication(const std::string& user_name, const std::string& password,
                                 bool result) const;

  TOnAfterAuthentication OnAfterAuthentication;

 private:
  mutable std::shared_mutex accounts_mutex_;
  // Replaced under accounts_mutex_ (a reload), read by checks under it.
  TQnUserAccounts accounts_;
  std::string stand_in_hash_;  // empty: refusals cost no hash work; as accounts_
};

#endif  // QNT_FTP_USER_MANAGER_H_
