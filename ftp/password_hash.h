#ifndef QNT_FTP_PASSWORD_HASH_H_
#define QNT_FTP_PASSWORD_HASH_H_

#include <string>
#include <string_view>

// The one place that knows the system's crypt(3) library: the account check
// asks it whether a stored password is a hash and whether a given password
// makes that hash. Any thread; nothing is shared between calls.

// Whether `stored` has the form of a crypt(3) setting, "$" followed by a
// method's name (lower-case letters, digits, "-") and "$" or ",": yescrypt
// "$y$", bcrypt "$2b$", "$2y$", "$2a$", MD5 "$1$", SHA-512 "$6$" and any other.
// Such a field is a hash, never a plain password, whether or not the library
// knows its method (PasswordHashUsable tells).
bool IsPasswordHash(std::string_view stored);

// Whether the library can check passwords against `hash`: it knows the method
// and hashing with the settings of `hash` gives a hash of the same form (so a
// cut or lengthened hash is refused). Raises nothing; takes as long as one
// check of a password.
bool PasswordHashUsable(std::string_view hash);

// Whether hashing `password` with the settings of `hash` gives `hash` exactly.
// False for a hash the library cannot read and for a password holding a NUL
// byte (which the library would cut there). Raises nothing; takes as long as
// the hash's cost asks.
bool PasswordHashMatches(std::string_view hash, std::string_view password);

// The method and cost of `hash`, without its salt and checksum: "$y$j9T",
// "$2b$05", "$6$rounds=10000", "$1". Hashes of one kind take equally long to
// check. Only for a field IsPasswordHash accepts.
std::string_view PasswordHashKind(std::string_view hash);

// A hash of a fixed phrase made with the settings of the usable hash `hash`:
// checking a password against it costs what checking against `hash` costs.
// Empty when the library cannot use `hash`.
std::string PasswordHashLike(std::string_view hash);

#endif  // QNT_FTP_PASSWORD_HASH_H_
