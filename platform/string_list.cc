/*
 * Keeps text lines with one integer each and reports edits through Changed, which calls OnChange
 * at once or, inside a BeginUpdate bracket, sets a flag that the outermost EndUpdate turns into
 * one call. Loading reads a whole file and hands it to SetText; saving writes what Text builds.
 * Indexes are checked before an edit, so a bad one leaves the lines untouched and OnChange silent.
 */
#include "platform/string_list.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "platform/exceptions.h"
#include "platform/file_stream.h"
#include "platform/text.h"

TStringList::TStringList(std::initializer_list<std::string> lines) {
  for (const std::string& line : lines) lines_.push_back({line, 0});
}

TStringList& TStringList::operator=(const TStringList& other) {
  if (this != &other) {
    lines_ = other.lines_;
    // Only the lines are taken over: OnChange and an open update bracket stay those of this list.
    Changed();
  }
  return *this;
}

void TStringList::CheckIndex(int index) const {
  if (index < 0 || index >= Count()) {
    throw EListError(StrFormat("List index out of bounds (%d)", index));
  }
}

const std::string& TStringList::Get(int index) const {
  CheckIndex(index);
  return lines_[static_cast<size_t>(index)].text;
}

int TStringList::ValueAt(int index) const {
  CheckIndex(index);
  return lines_[static_cast<size_t>(index)].value;
}

void TStringList::Put(int index, std::string text) {
  CheckIndex(index);
  lines_[static_cast<size_t>(index)].text = std::move(text);
  Changed();
}

int TStringList::Add(std::string text, int value) {
  lines_.push_back({std::move(text), value});
  Changed();
  return Count() - 1;
}

void TStringList::Insert(int index, std::string text, int value) {
  // An index equal to Count() is valid here and appends, which CheckIndex would reject.
  if (index < 0 || index > Count()) {
    throw EListError(StrFormat("List index out of bounds (%d)", index));
  }
  lines_.insert(lines_.begin() + index, {std::move(text), value});
  Changed();
}

void TStringList::Delete(int index) {
  CheckIndex(index);
  lines_.erase(lines_.begin() + index);
  Changed();
}

void TStringList::Clear() {
  if (lines_.empty()) return;
  lines_.clear();
  Changed();
}

int TStringList::IndexOf(std::string_view text) const {
  for (int i = 0; i < Count(); ++i) {
    if (SameText(lines_[static_cast<size_t>(i)].text, text)) return i;
  }
  return -1;
}

std::string TStringList::Text() const {
  size_t total = 0;
  for (const Line& line : lines_) total += line.text.size() + 2;
  std::string result;
  result.reserve(total);
  for (const Line& line : lines_) {
    result += line.text;
    result += "\r\n";
  }
  return result;
}

void TStringList::SetText(std::string_view text) {
  BeginUpdate();
  lines_.clear();
  size_t start = 0;
  while (start < text.size()) {
    size_t end = start;
    while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
    lines_.push_back({std::string(text.substr(start, end - start)), 0});
    // CR and then LF are each skipped at most once, so CR LF is one break but LF CR is two.
    // "a\r\n\r\nb" gives "a", an empty line and "b".
    if (end < text.size() && text[end] == '\r') ++end;
    if (end < text.size() && text[end] == '\n') ++end;
    start = end;
  }
  Changed();
  EndUpdate();
}

void TStringList::LoadFromFile(const std::string& file_name) {
  // Through the file stream, so that a folder or a file held without sharing
  // fails to open instead of reading as an empty text.
  TFileStream file(file_name, TFileMode::fmOpenRead, TShareMode::fmShareDenyWrite);
  std::string content(static_cast<size_t>(file.Size()), '\0');
  // The content is complete before SetText clears the lines, which keeps the old list when reading
  // raises.
  file.ReadBuffer(content.data(), static_cast<int64_t>(content.size()));
  SetText(content);
}

void TStringList::SaveToFile(const std::string& file_name) const {
  std::ofstream out(file_name, std::ios::binary | std::ios::trunc);
  if (!out) {
    // Saved before the message is built, since allocations there could change errno.
    const int error = errno;
    throw EFCreateError("Cannot create file \"" + file_name + "\". " + std::strerror(error));
  }
  const std::string text = Text();
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing flushes the buffer, so a write error that appears only then still reaches the test
  // below.
  out.close();
  if (!out) throw EWriteError("Stream write error");
}

void TStringList::EndUpdate() {
  // An EndUpdate without a bracket does nothing. The flag is cleared before the call, so a bracket
  // opened by the handler starts afresh.
  if (update_depth_ > 0 && --update_depth_ == 0 && changed_in_update_) {
    changed_in_update_ = false;
    if (OnChange) OnChange();
  }
}

void TStringList::Changed() {
  if (update_depth_ > 0) {
    changed_in_update_ = true;
  } else if (OnChange) {
    OnChange();
  }
}
