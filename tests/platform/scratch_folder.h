#ifndef QNT_TESTS_PLATFORM_SCRATCH_FOLDER_H_
#define QNT_TESTS_PLATFORM_SCRATCH_FOLDER_H_

#include <filesystem>
#include <string>

// A fresh, empty folder under the system's temporary folder, removed with all
// it holds when the object goes away.
class TScratchFolder {
 public:
  TScratchFolder();
  TScratchFolder(const TScratchFolder&) = delete;
  TScratchFolder& operator=(const TScratchFolder&) = delete;
  ~TScratchFolder();

  // The path of `name` inside the folder.
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  std::string Path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Replaces the content of `file` by `content`; the whole content of `file`.
void WriteBytes(const std::string& file, const std::string& content);
std::string ReadBytes(const std::string& file);

#endif  // QNT_TESTS_PLATFORM_SCRATCH_FOLDER_H_
