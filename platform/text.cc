/*
 * Formats, converts, recases and trims byte strings. The four StrToInt forms share ParseInteger
 * and differ only in the range they pass and in whether a failure raises or yields the fallback.
 * Case changes and SameText touch just the ASCII letters, independent of the locale, while
 * trimming takes every byte up to 32 as blank.
 */
#include "platform/text.h"

#include <cstdarg>
#include <cstdio>
#include <limits>

#include "platform/exceptions.h"

std::string StrFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list retry;
  // The first vsnprintf uses up args, so a second pass needs its own copy.
  va_copy(retry, args);
  // Most texts fit a small buffer: one formatting pass then suffices.
  char small[256];
  const int needed = std::vsnprintf(small, sizeof(small), format, args);
  va_end(args);
  std::string result;
  // vsnprintf returns the full length without the terminator: 255 characters fit in the small
  // buffer, 256 take the second pass. A negative result, meaning a formatting error, gives an
  // empty string.
  if (needed > 0 && static_cast<size_t>(needed) < sizeof(small)) {
    result.assign(small, static_cast<size_t>(needed));
  } else if (needed > 0) {
    result.resize(static_cast<size_t>(needed));
    std::vsnprintf(result.data(), result.size() + 1, format, retry);
  }
  va_end(retry);
  return result;
}

namespace {

// Where char is signed, bytes 128 to 255 would be negative and pass as blanks without the cast.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 32; }

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Larger than both bases, so the caller's digit test rejects the character.
  return 99;
}

// Parses the shared integer syntax into `value`; false when the text is not one
// or does not fit between `min` and `max`.
bool ParseInteger(std::string_view text, int64_t min, int64_t max, int64_t* value) {
  // Only leading spaces are skipped: a tab, or a blank after the digits, makes the text invalid.
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    negative = text[i] == '-';
    ++i;
  }
  int base = 10;
  if (i < text.size() && text[i] == '$') {
    base = 16;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  // Rejects an empty text and a sign or prefix with no digits after it.
  if (i >= text.size()) return false;
  // Accumulate negatively so that the most negative value fits.
  const int64_t limit = negative ? min : -max;
  int64_t accumulated = 0;
  for (; i < text.size(); ++i) {
    const int digit = DigitValue(text[i]);
    if (digit >= base) return false;
    // Tested before multiplying, so the next step cannot overflow. Division truncates toward zero,
    // giving the lowest accumulated value that still has room for this digit. With limit
    // -2147483647 and accumulated -214748364, digit 7 gives the bound -214748364 and passes; digit
    // 8 gives -214748363 and fails.
    if (accumulated < (limit + digit) / base) return false;
    accumulated = accumulated * base - digit;
  }
  *value = negative ? accumulated : -accumulated;
  return true;
}

[[noreturn]] void RaiseNotInteger(std::string_view text) {
  throw EConvertError("'" + std::string(text) + "' is not a valid integer value");
}

}  // namespace

int32_t StrToInt(std::string_view text) {
  int64_t value = 0;
  if (!ParseInteger(text, std::numeric_limits<int32_t>::min(),
                    std::numeric_limits<int32_t>::max(), &value)) {
    RaiseNotInteger(text);
  }
  return static_cast<int32_t>(value);
}

int32_t StrToIntDef(std::string_view text, int32_t fallback) {
  int64_t value = 0;
  return ParseInteger(text, std::numeric_limits<int32_t>::min(),
                      std::numeric_limits<int32_t>::max(), &value)
             ? static_cast<int32_t>(value)
             : fallback;
}

int64_t StrToInt64(std::string_view text) {
  int64_t value = 0;
  if (!ParseInteger(text, std::numeric_limits<int64_t>::min(),
                    std::numeric_limits<int64_t>::max(), &value)) {
    RaiseNotInteger(text);
  }
  return value;
}

int64_t StrToInt64Def(std::string_view text, int64_t fallback) {
  int64_t value = 0;
  return ParseInteger(text, std::numeric_limits<int64_t>::min(),
                      std::numeric_limits<int64_t>::max(), &value)
             ? value
             : fallback;
}

std::string UpperCase(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return result;
}

std::string LowerCase(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

std::string Trim(std::string_view text) { return TrimRight(TrimLeft(text)); }

std::string TrimLeft(std::string_view text) {
  size_t start = 0;
  while (start < text.size() && IsBlank(text[start])) ++start;
  return std::string(text.substr(start));
}

std::string TrimRight(std::string_view text) {
  size_t end = text.size();
  while (end > 0 && IsBlank(text[end - 1])) --end;
  return std::string(text.substr(0, end));
}
