#ifndef QNT_PLATFORM_HIDDEN_NAME_H_
#define QNT_PLATFORM_HIDDEN_NAME_H_

#include <string>
#include <string_view>

// The names of the files that uploads write before those get their own names:
// ".qnt-new-" and 16 hexadecimal digits, random, so that nobody guesses one.
// Any thread.
std::string NewHiddenName();
// Whether `name` (one component, no "/") has the form NewHiddenName makes.
bool IsHiddenName(std::string_view name);
// Whether any component of `path` ("/" between components) is such a name.
bool HoldsHiddenName(std::string_view path);

// How often a new hidden name is drawn when the one before was taken.
inline constexpr int kMaxHiddenNameTries = 8;

// A new empty file under a new hidden name in the folder `folder` (a
// descriptor), opened for reading and writing; its descriptor (the caller's),
// with its name in `hidden`. -1 when none can be made, with the errno in
// `error` (EEXIST when every name drawn was taken).
int CreateHiddenFile(int folder, std::string& hidden, int& error);
// An unnamed file (O_TMPFILE) in the folder `folder`, opened for reading and
// writing, that can be linked into it later; its descriptor (the caller's).
// -1 when it cannot be made, with the errno in `error`, and `unsupported` set
// when the file system (or the kernel) makes no unnamed files.
int OpenUnnamedFile(int folder, bool& unsupported, int& error);

#endif  // QNT_PLATFORM_HIDDEN_NAME_H_
