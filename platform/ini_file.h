#ifndef QNT_PLATFORM_INI_FILE_H_
#define QNT_PLATFORM_INI_FILE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A reader of INI files: "[Section]" lines open a section, "Key=Value" lines
// give its values, lines starting with ";" and lines without "=" are ignored.
// Lines end with CR LF, LF or CR. Section and key names match without regard to
// the letter case of a-z; blanks around names and values are not part of them;
// a value enclosed in one pair of double or single quotes is read without them;
// a value is read up to 2047 characters. A section may occur more than once;
// when a key occurs more than once in sections of one name, the first counts.
// The file is read once, when the reader is made; read-only afterwards, so any
// thread may call it.
class TIniFile {
 public:
  // Reads `file_name`. A file that is missing or cannot be read reads as empty,
  // so every value is its default (callers that need the file check that it
  // exists first).
  explicit TIniFile(std::string file_name);

  const std::string& FileName() const { return file_name_; }

  // The value of `key` in `section`, or `fallback` when there is no such key.
  // A key that is present with an empty value gives the empty text.
  std::string ReadString(std::string_view section, std::string_view key,
                         std::string_view fallback) const;

  // The value as an integer: decimal, or hexadecimal after "0x", "0X" or "$",
  // with an optional sign. A missing key or a value that does not read as a
  // 32-bit integer gives `fallback`.
  int32_t ReadInteger(std::string_view section, std::string_view key, int32_t fallback) const;

 private:
  struct Entry {
    std::string section;
    std::string key;
    std::string value;
  };

  const Entry* Find(std::string_view section, std::string_view key) const;

  std::string file_name_;
  std::vector<Entry> entries_;  // in file order
};

#endif  // QNT_PLATFORM_INI_FILE_H_
