#ifndef QNT_TESTS_APP_TEMP_FOLDER_H_
#define QNT_TESTS_APP_TEMP_FOLDER_H_

#include <filesystem>
#include <string>

// A fresh folder under the system's temporary folder, removed with everything in
// it when the object goes away.
class TTempFolder {
 public:
  TTempFolder();
  TTempFolder(const TTempFolder&) = delete;
  TTempFolder& operator=(const TTempFolder&) = delete;
  ~TTempFolder();

  const std::filesystem::path& Path() const { return path_; }
  // Path() / relative, as text.
  std::string operator/(const std::string& relative) const { return (path_ / relative).string(); }

 private:
  std::filesystem::path path_;
};

// Writes `content` to `file`, replacing it; reads a whole file ("" when missing).
void WriteFile(const std::string& file, const std::string& content);
std::string ReadFile(const std::string& file);

#endif  // QNT_TESTS_APP_TEMP_FOLDER_H_
