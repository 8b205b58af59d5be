#include "platform/upload_leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "platform/hidden_name.h"

namespace {

// One folder being read, and its path relative to the root ("" or "a/b/").
struct TOpenFolder {
  std::unique_ptr<DIR, int (*)(DIR*)> dir;
  std::string prefix;
};

// Opens the folder `name` in `parent` for reading, not through a link.
DIR* OpenFolder(int parent, const char* name) {
  int fd;
  do {
    fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) ::close(fd);
  return dir;
}

}  // namespace

TUploadLeftovers RemoveUploadLeftovers(const std::string& root_path, int64_t max_entries,
                                       int max_depth,
                                       const std::function<void(const std::string&)>& removed) {
  TUploadLeftovers result;
  // Depth first, one open folder per level: the descriptors held are bounded
  // by the depth, the memory by the depth and the longest name.
  std::vector<TOpenFolder> folders;
  if (DIR* root = OpenFolder(AT_FDCWD, root_path.c_str())) {
    folders.push_back({{root, ::closedir}, ""});
  }
  int64_t entries = 0;
  while (!folders.empty()) {
    TOpenFolder& folder = folders.back();
    const dirent* record = ::readdir(folder.dir.get());
    if (record == nullptr) {
      folders.pop_back();
      continue;
    }
    const std::string name = record->d_name;
    if (name == "." || name == "..") continue;
    if (++entries > max_entries) {
      result.complete = false;
      break;
    }
    const int fd = ::dirfd(folder.dir.get());
    struct stat info;
    if (::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(info.st_mode) && IsHiddenName(name)) {
      if (::unlinkat(fd, name.c_str(), 0) == 0) {
        ++result.removed;
        removed(folder.prefix + name);
      }
    } else if (S_ISDIR(info.st_mode)) {
      if (static_cast<int>(folders.size()) > max_depth) {
        result.complete = false;
        continue;
      }
      if (DIR* sub = OpenFolder(fd, name.c_str())) {
        std::string prefix = folder.prefix + name + "/";
        folders.push_back({{sub, ::closedir}, std::move(prefix)});
      }
    }
  }
  return result;
}
