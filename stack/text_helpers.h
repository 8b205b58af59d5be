#ifndef QNT_STACK_TEXT_HELPERS_H_
#define QNT_STACK_TEXT_HELPERS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/string_list.h"

// Text, path and timing helpers shared by the network library. Texts are 8-bit
// (one byte per character); positions are 1-based and 0 means "not found". The
// helpers keep no state and may be called from any thread. None raises except
// through the string list it fills.

// English day and month abbreviations ("Sun".."Sat", "Jan".."Dec"); they never
// follow the system's language settings.
extern const char* const kDayNames[7];
extern const char* const kMonthNames[12];

// Position of the first occurrence of `text` in `searched`, or 0 (also for an
// empty `text`). Texts are single-byte, so this is a plain byte search.
int FindText(std::string_view text, std::string_view searched);

// Position of the first occurrence of `text` in the `size` bytes at `buffer`, or
// 0 when `text` is empty or longer than the buffer. Never reads beyond `size`.
int FindInMemory(std::string_view text, const char* buffer, int64_t size);

// Position, counted from the beginning of `searched`, of the first occurrence of
// `text` at or after `start` (0 counts as 1), or 0.
int FindFrom(std::string_view text, std::string_view searched, int start);

// The smallest position in `text` of any of `characters`, or 0 when none occurs.
int FirstOfAny(std::string_view characters, std::string_view text);

// Cuts the text before the first `delimiter` off `input` and returns it. With
// `remove`, `input` becomes the text after the delimiter, or empty when there is
// none (the whole input is then returned). Without `case_sensitive` the search
// ignores the letter case of a-z (as CutTokenNoCase). A delimiter of exactly one
// NUL character is found as a plain byte.
std::string CutToken(std::string& input, std::string_view delimiter, bool remove = true,
                     bool case_sensitive = true);
// CutToken with a search that ignores the letter case of a-z; the cut keeps the
// input's case.
std::string CutTokenNoCase(std::string& input, std::string_view delimiter, bool remove = true);

// Folds `path` against the current directory `base` with the one-character
// `delimiter`: an absolute path ignores the base, runs of delimiters fold into
// one, ".." right after a delimiter climbs one level (a climb from the top
// empties the result), a lone "." segment stays. A trailing delimiter is kept
// only when `path` ends with one or is empty. The result may still hold "." or
// ".." text from odd runs of dots: callers that map it onto storage must keep it
// inside their own root. An empty delimiter returns `path` as it stands.
std::string ResolvePath(std::string_view base, std::string_view path, std::string_view delimiter);

// Clears `list` and fills it with the non-empty pieces of `text` between
// occurrences of `delimiter`, each with its start position as the line's value.
void SplitFields(std::string_view text, TStringList& list, std::string_view delimiter);
// As SplitFields on the trimmed text (characters 0..32 removed at both ends);
// each piece is trimmed (a blank piece becomes an empty line) and its position
// is given in the untrimmed text.
void SplitFieldsTrimmed(std::string_view text, TStringList& list, std::string_view delimiter);

// Clears `list` and fills it with the lines of the `length` bytes at `buffer`,
// each with its 1-based start offset as the line's value. CR LF, CR and LF each
// end one line; a final terminator adds no empty line. The list's change
// notification fires once at the end. A null buffer or length 0 leaves it empty.
void SplitIntoLines(const char* buffer, int64_t length, TStringList& list);

// b when b < a, else a.
int MinOf(int a, int b);

// Suspends the calling thread for `milliseconds` (nothing for 0 or less).
void SleepMs(int milliseconds);

#endif  // QNT_STACK_TEXT_HELPERS_H_
