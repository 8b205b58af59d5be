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

#endif  // QNT_PLATFORM_HIDDEN_NAME_H_
