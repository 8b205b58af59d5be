#ifndef QNT_FTP_PASSWORD_HASH_H_
#define QNT_FTP_PASSWORD_HASH_H_

#include <string_view>

// The one place that knows the system's crypt(3) library: the account check
// asks it whether a stored password is a hash and whether a given password
// makes that hash. Any thread; nothing is shared between calls.

// Whether `stored` is a crypt(3) hash of a kind this server accepts in place
// of a plain password: yescrypt ("$y$"), SHA-512 ("$6$"), SHA-256 ("$5$") or
// bcrypt ("$2b$").
bool IsPasswordHash(std::string_view stored);

// Whether hashing `password` with the settings of `hash` gives `hash` exactly.
// False for a hash the library cannot read and for a password holding a NUL
// byte (which the library would cut there). Raises nothing; takes as long as
// the hash's cost asks.
bool PasswordHashMatches(std::string_view hash, std::string_view password);

#endif  // QNT_FTP_PASSWORD_HASH_H_
