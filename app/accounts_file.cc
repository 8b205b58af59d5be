#include "app/accounts_file.h"

#include "app/path_helpers.h"
#include "ftp/password_hash.h"
#include "ftp/user_manager.h"
#include "platform/exceptions.h"
#include "platform/string_list.h"
#include "platform/text.h"

void ReadAccounts(const TStringList& lines, const std::string& file_name,
                  TQnUserAccounts& accounts) {
  int line_number = 0;
  for (const TStringList::Line& line : lines) {
    ++line_number;
    const std::string user_name = NthWord(line.text, 1, false, kAccountDelimiters);
    if (user_name.empty() || user_name[0] == '#' || user_name[0] == ';') continue;
    const std::string password = NthWord(line.text, 2, false, kAccountDelimiters);
    // A hash the library cannot check would lock its account out, and taking it
    // as text would let the hash itself in: the operator must hear of it now.
    if (IsPasswordHash(password) && !PasswordHashUsable(password)) {
      const std::string method = password.substr(0, password.find_first_of("$,", 1) + 1);
      throw TPlatformError(StrFormat(
          "%s line %d: the password of \"%s\" is a crypt(3) hash this system cannot check "
          "(method \"%s\" unknown, or the hash is damaged)",
          file_name.c_str(), line_number, user_name.c_str(), method.c_str()));
    }
    TQnUserAccount& account = accounts.NewAccount();
    account.SetUserName(user_name);
    account.SetPassword(password);
    account.SetRealName(NthWord(line.text, 3, false, kAccountDelimiters));
  }
}
