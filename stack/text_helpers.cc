/*
 * Implements the byte-wise searches, token cuts, path folding and list filling of the network
 * library. Searches work on 0-based offsets inside and pass through ToPosition, which gives the
 * 1-based positions callers see. Both token cuts find the delimiter first and then share CutAt,
 * and both field splitters share AddFields. Nothing here keeps state between calls; the results go
 * to the return value, the caller's input string or the caller's list.
 */
#include "stack/text_helpers.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/text.h"

// The order matches tm_wday and tm_mon of std::tm, which count from 0, so those fields can index
// the tables directly: tm_mon 2 gives "Mar".
const char* const kDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

namespace {

// Offset 0 becomes 1, which leaves 0 free to mean "not found".
int ToPosition(size_t offset) {
  return offset == std::string_view::npos ? 0 : static_cast<int>(offset) + 1;
}

bool IsSingleNul(std::string_view delimiter) {
  return delimiter.size() == 1 && delimiter[0] == '\0';
}

// The cut shared by both token forms, once the delimiter's position is known.
std::string CutAt(std::string& input, int position, size_t delimiter_length, bool remove) {
  // Position 0 also stands for an empty delimiter, since FindText finds nothing for one; the whole
  // input is then the token.
  if (position == 0) {
    std::string result = input;
    if (remove) input.clear();
    return result;
  }
  // For "ab, cd" cut at ", " the position is 3 and the offset 2: "ab" is returned and erasing 2 +
  // 2 bytes leaves "cd".
  const size_t offset = static_cast<size_t>(position - 1);
  std::string result = input.substr(0, offset);
  if (remove) input.erase(0, std::min(input.size(), offset + delimiter_length));
  return result;
}

// Without the cast, bytes from 128 up could be negative where char is signed and would count as
// blank.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 32; }

// Adds the non-empty pieces of `text` to `list`; `trim` trims each added piece
// and `offset` is added to every position.
void AddFields(std::string_view text, TStringList& list, std::string_view delimiter, bool trim,
               int offset) {
  // With "a,,b" and ",", "a" is added at 1, the empty piece at 3 is skipped and "b" is added at 4.
  // An empty delimiter is not found, so the text stays one piece.
  const int length = static_cast<int>(text.size());
  const int step = static_cast<int>(delimiter.size());
  int start = 1;
  int found = FindText(delimiter, text);
  while (found > 0) {
    // Emptiness is judged before trimming, so a piece of blanks still passes and is added as an
    // empty line when `trim` is set.
    if (found > start) {
      std::string_view piece = text.substr(static_cast<size_t>(start - 1),
                                           static_cast<size_t>(found - start));
      list.Add(trim ? Trim(piece) : std::string(piece), start + offset);
    }
    start = found + step;
    found = FindFrom(delimiter, text, start);
  }
  // After a trailing delimiter `start` is length + 1 and nothing more is added.
  if (start <= length) {
    std::string_view rest = text.substr(static_cast<size_t>(start - 1));
    list.Add(trim ? Trim(rest) : std::string(rest), start + offset);
  }
}

// Holds the list's change notification back until the filling is over, also
// when adding a line raises.
class UpdateBracket {
 public:
  explicit UpdateBracket(TStringList& list) : list_(list) { list_.BeginUpdate(); }
  ~UpdateBracket() { list_.EndUpdate(); }
  // A copy would call EndUpdate a second time for one BeginUpdate.
  UpdateBracket(const UpdateBracket&) = delete;
  UpdateBracket& operator=(const UpdateBracket&) = delete;

 private:
  TStringList& list_;
};

}  // namespace

int FindText(std::string_view text, std::string_view searched) {
  // string_view::find reports an empty text at offset 0, which would come out as position 1.
  if (text.empty()) return 0;
  return ToPosition(searched.find(text));
}

int FindInMemory(std::string_view text, const char* buffer, int64_t size) {
  // `text` holds at least one byte by the last test, so a zero or negative size also stops here,
  // before the cast to size_t.
  if (text.empty() || buffer == nullptr || static_cast<int64_t>(text.size()) > size) return 0;
  return ToPosition(std::string_view(buffer, static_cast<size_t>(size)).find(text));
}

int FindFrom(std::string_view text, std::string_view searched, int start) {
  if (text.empty() || text.size() > searched.size()) return 0;
  if (start < 1) start = 1;
  if (static_cast<size_t>(start) > searched.size()) return 0;
  return ToPosition(searched.find(text, static_cast<size_t>(start - 1)));
}

int FirstOfAny(std::string_view characters, std::string_view text) {
  int first = 0;
  for (char c : characters) {
    const int position = FindText(std::string_view(&c, 1), text);
    if (position > 0 && (first == 0 || position < first)) first = position;
  }
  return first;
}

std::string CutToken(std::string& input, std::string_view delimiter, bool remove,
                     bool case_sensitive) {
  if (!case_sensitive) return CutTokenNoCase(input, delimiter, remove);
  const int position = IsSingleNul(delimiter) ? ToPosition(input.find('\0'))
                                              : FindText(delimiter, input);
  return CutAt(input, position, delimiter.size(), remove);
}

std::string CutTokenNoCase(std::string& input, std::string_view delimiter, bool remove) {
  // The position is found in the upper-case copy but used on the original input, so UpperCase must
  // keep each byte in its place.
  const int position = IsSingleNul(delimiter)
                           ? ToPosition(input.find('\0'))
                           : FindText(UpperCase(delimiter), UpperCase(input));
  return CutAt(input, position, delimiter.size(), remove);
}

std::string ResolvePath(std::string_view base, std::string_view path, std::string_view delimiter) {
  if (delimiter.empty()) return std::string(path);
  const char separator = delimiter[0];
  const bool keep_trailing = path.empty() || path.back() == separator;

  std::string work;
  if (!path.empty() && path.front() == separator) {
    work = path;
  } else {
    work = base;
    if (!work.empty() && work.back() != separator) work += separator;
    work += path;
  }

  std::string result;
  for (size_t i = 0; i < work.size(); ++i) {
    const char c = work[i];
    if (c == separator) {
      if (result.empty() || result.back() != separator) result += separator;
    } else if (c == '.' && !result.empty() && result.back() == separator &&
               i + 1 < work.size() && work[i + 1] == '.') {
      // Removes the delimiter and then the segment before it. "/a/b" with "../c" has "/a/b/" in
      // the result here, falls back to "/a/", and ends as "/a/c" because the next delimiter folds
      // into the one already there.
      result.pop_back();
      while (!result.empty() && result.back() != separator) result.pop_back();
      ++i;
    } else {
      result += c;
    }
  }
  // The size test keeps a lone delimiter, the root itself, from being stripped to nothing.
  if (result.size() != 1 && !result.empty() && result.back() == separator && !keep_trailing) {
    result.pop_back();
  }
  return result;
}

void SplitFields(std::string_view text, TStringList& list, std::string_view delimiter) {
  list.Clear();
  AddFields(text, list, delimiter, false, 0);
}

void SplitFieldsTrimmed(std::string_view text, TStringList& list, std::string_view delimiter) {
  list.Clear();
  const std::string trimmed = Trim(text);
  if (trimmed.empty()) return;
  // Counts the blanks that Trim took from the front so positions fit the original text. In "  a,
  // b" cut at ",", "a" gets 1 + 2 = 3, and "b" gets 5, the place of the blank before it.
  int leading = 0;
  while (static_cast<size_t>(leading) < text.size() && IsBlank(text[static_cast<size_t>(leading)])) {
    ++leading;
  }
  AddFields(trimmed, list, delimiter, true, leading);
}

void SplitIntoLines(const char* buffer, int64_t length, TStringList& list) {
  // Opened before Clear so that the clearing is held back too; the early return below still ends
  // the update.
  UpdateBracket bracket(list);
  list.Clear();
  if (buffer == nullptr || length <= 0) return;
  int64_t start = 0;
  while (start < length) {
    int64_t end = start;
    while (end < length && buffer[end] != '\r' && buffer[end] != '\n') ++end;
    list.Add(std::string(buffer + start, static_cast<size_t>(end - start)),
             static_cast<int>(start + 1));
    // Testing CR before LF takes CR LF as one line end: "a\r\nb" gives "a" at 1 and "b" at 4. LF
    // followed by CR counts as two.
    if (end < length && buffer[end] == '\r') ++end;
    if (end < length && buffer[end] == '\n') ++end;
    start = end;
  }
}

int MinOf(int a, int b) { return b < a ? b : a; }

void SleepMs(int milliseconds) {
  if (milliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}
