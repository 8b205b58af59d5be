/*
 * The constructor reads the whole file once into entries_, a flat list in file order that holds
 * section, key and value together. ReadString and ReadInteger search that list through Find, so
 * later changes to the file go unnoticed. A file that cannot be opened leaves the list empty, and
 * each lookup then gives its fallback.
 */
#include "platform/ini_file.h"

#include <fstream>
#include <sstream>
#include <utility>

#include "platform/text.h"

namespace {

constexpr size_t kMaxValueLength = 2047;

// Strips one matching outer pair only. The size test keeps a lone quote character from counting as
// both ends.
std::string Unquote(std::string value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

}  // namespace

TIniFile::TIniFile(std::string file_name) : file_name_(std::move(file_name)) {
  std::ifstream in(file_name_, std::ios::binary);
  if (!in) return;
  std::ostringstream content;
  content << in.rdbuf();
  const std::string text = content.str();

  std::string section;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = start;
    while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
    const std::string line = Trim(std::string_view(text).substr(start, end - start));
    // CR, LF and CR LF each end one line, so the two tests must stay in this order.
    if (end < text.size() && text[end] == '\r') ++end;
    if (end < text.size() && text[end] == '\n') ++end;
    start = end;

    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      const size_t close = line.find(']');
      // For "[Main] x" close is 5, and 4 characters from index 1 give "Main"; without a "]" the
      // rest of the line is the name.
      section = Trim(std::string_view(line).substr(1, close == std::string::npos ? std::string::npos
                                                                                : close - 1));
      continue;
    }
    // The first "=" splits the line, so "a=b=c" gives key "a" and value "b=c".
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string key = Trim(std::string_view(line).substr(0, equals));
    if (key.empty()) continue;
    std::string value = Unquote(Trim(std::string_view(line).substr(equals + 1)));
    if (value.size() > kMaxValueLength) value.resize(kMaxValueLength);
    entries_.push_back({section, std::move(key), std::move(value)});
  }
}

const TIniFile::Entry* TIniFile::Find(std::string_view section, std::string_view key) const {
  const std::string wanted_section = Trim(section);
  const std::string wanted_key = Trim(key);
  // Duplicates stay in the list, and the first in file order wins.
  for (const Entry& entry : entries_) {
    if (SameText(entry.section, wanted_section) && SameText(entry.key, wanted_key)) return &entry;
  }
  return nullptr;
}

std::string TIniFile::ReadString(std::string_view section, std::string_view key,
                                 std::string_view fallback) const {
  const Entry* entry = Find(section, key);
  return entry != nullptr ? entry->value : std::string(fallback);
}

int32_t TIniFile::ReadInteger(std::string_view section, std::string_view key,
                              int32_t fallback) const {
  const Entry* entry = Find(section, key);
  return entry != nullptr ? StrToIntDef(entry->value, fallback) : fallback;
}
