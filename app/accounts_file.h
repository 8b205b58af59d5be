#ifndef QNT_APP_ACCOUNTS_FILE_H_
#define QNT_APP_ACCOUNTS_FILE_H_

#include <string>

class TQnUserAccounts;
class TStringList;

// Adds to `accounts` one account per line of `lines`, the text of an accounts
// file that errors name `file_name`: each line whose first word is there and
// begins with neither '#' nor ';' gives its first three words (split at
// kAccountDelimiters) as name, password (plain, or a crypt(3) hash) and real
// name. Raises TPlatformError naming the line of a hash this system cannot
// check; the accounts before that line are added. Any thread.
void ReadAccounts(const TStringList& lines, const std::string& file_name,
                  TQnUserAccounts& accounts);

#endif  // QNT_APP_ACCOUNTS_FILE_H_
