/*
 * Wraps POSIX calls on files and folders so that failure comes back as false or an empty string
 * rather than as an exception.
 */
#include "platform/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace {

bool StatPath(const std::string& path, struct stat& info) {
  return ::stat(path.c_str(), &info) == 0;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

bool FileExists(const std::string& path) {
  struct stat info;
  // The order matters: info is filled in only when StatPath succeeds.
  return StatPath(path, info) && !S_ISDIR(info.st_mode);
}

bool DirectoryExists(const std::string& path) {
  struct stat info;
  return StatPath(path, info) && S_ISDIR(info.st_mode);
}

std::string GetCurrentDir() {
  std::string buffer(256, '\0');
  // ERANGE means the path did not fit, so the buffer doubles (256, 512, 1024) until it does; other
  // errors end the search.
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return std::string();
    buffer.resize(buffer.size() * 2);
  }
  buffer.resize(buffer.find('\0'));
  return buffer;
}

bool CreateDir(const std::string& path) { return ::mkdir(path.c_str(), 0777) == 0; }

bool RemoveDir(const std::string& path) { return ::rmdir(path.c_str()) == 0; }

bool DeleteFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool RenameFile(const std::string& old_name, const std::string& new_name) {
  if (::renameat2(AT_FDCWD, old_name.c_str(), AT_FDCWD, new_name.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  // Only these two errors lead to the fallback; an existing target gives EEXIST and ends here.
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the no-replace rename: test, then rename. Another
  // process may slip a target in between, which only this fallback allows.
  struct stat info;
  // lstat also sees a dangling link as a taken name. Only ENOENT shows the name to be free; after
  // another error, such as a denied folder, nothing is renamed.
  if (::lstat(new_name.c_str(), &info) == 0 || errno != ENOENT) return false;
  return ::rename(old_name.c_str(), new_name.c_str()) == 0;
}

bool ListFolder(const std::string& folder, std::vector<TFolderEntry>& entries) {
  entries.clear();
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) return false;
  // This descriptor belongs to dir and must not be closed separately. Looking names up relative to
  // it avoids joining paths.
  const int dir_fd = ::dirfd(dir.get());
  while (const struct dirent* entry = ::readdir(dir.get())) {
    struct stat info;
    // A dangling link is still listed, as the link itself.
    if (::fstatat(dir_fd, entry->d_name, &info, 0) != 0 &&
        ::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;
    }
    TFolderEntry item;
    item.name = entry->d_name;
    item.size = info.st_size;
    item.last_write_time = FileTimeToLocalDateTime(info.st_mtime);
    item.is_directory = S_ISDIR(info.st_mode);
    entries.push_back(std::move(item));
  }
  return true;
}
