#ifndef QNT_PLATFORM_TEXT_H_
#define QNT_PLATFORM_TEXT_H_

#include <cstdint>
#include <string>
#include <string_view>

// Small text routines of the platform stand-ins. Texts are 8-bit: one byte per
// character, no encoding assumed.

// printf-style formatting into a std::string.
std::string StrFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The shared integer conversion: optional blanks, an optional sign, then decimal
// digits, or hexadecimal digits after "$", "0x" or "0X". Anything else, or a value
// outside 32 bits, raises EConvertError "'%s' is not a valid integer value".
int32_t StrToInt(std::string_view text);
// As StrToInt, but gives `fallback` instead of raising.
int32_t StrToIntDef(std::string_view text, int32_t fallback);
// 64-bit forms of the same conversion.
int64_t StrToInt64(std::string_view text);
int64_t StrToInt64Def(std::string_view text, int64_t fallback);

// Upper and lower case of the letters a-z / A-Z only; other bytes stay.
std::string UpperCase(std::string_view text);
std::string LowerCase(std::string_view text);
// Equal without regard to the letter case of a-z.
bool SameText(std::string_view a, std::string_view b);
// Without the characters 0..32 at both ends / at the start / at the end.
std::string Trim(std::string_view text);
std::string TrimLeft(std::string_view text);
std::string TrimRight(std::string_view text);

#endif  // QNT_PLATFORM_TEXT_H_
