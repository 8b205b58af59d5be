#include "platform/atomic_upload.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/exceptions.h"
#include "platform/hidden_name.h"
#include "platform/root_folder.h"

namespace {

// The most one step of a copy moves, and the buffer of a copy the kernel
// cannot make by itself.
constexpr size_t kCopyChunk = 1 << 20;
constexpr size_t kCopyBuffer = 256 * 1024;

// The names that uploads hold, process-wide like the locks of the files they
// replace: a folder (device and inode) and a name in it.
class TNamesInUpload {
 public:
  using TKey = std::tuple<uint64_t, uint64_t, std::string>;
  bool Take(const TKey& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    return names_.insert(key).second;
  }
  void Give(const TKey& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    names_.erase(key);
  }
  bool Holds(const TKey& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return names_.count(key) != 0;
  }

 private:
  mutable std::mutex mutex_;
  std::set<TKey> names_;  // guarded by mutex_
};

TNamesInUpload& NamesInUpload() {
  static TNamesInUpload names;
  return names;
}

[[noreturn]] void FailUpload(const std::string& file_name, bool create, int error) {
  const std::string detail = "\"" + file_name + "\". " + std::strerror(error);
  if (create) throw EFCreateError("Cannot create file " + detail);
  throw EFOpenError("Cannot open file " + detail);
}

// Owns a descriptor until it is handed over.
class TOwnedFd {
 public:
  explicit TOwnedFd(int fd = -1) : fd_(fd) {}
  TOwnedFd(const TOwnedFd&) = delete;
  TOwnedFd& operator=(const TOwnedFd&) = delete;
  ~TOwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int Get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// An unnamed file in `folder` that can be linked later, or -1: `unsupported`
// when the file system has none, or /proc, through which it is linked, is
// missing (a link without it needs a privilege).
int MakeUnnamed(int folder, bool& unsupported, int& error) {
  const int fd = OpenUnnamedFile(folder, unsupported, error);
  if (fd < 0) return -1;
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::faccessat(AT_FDCWD, self.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) != 0) {
    ::close(fd);
    unsupported = true;
    return -1;
  }
  return fd;
}

}  // namespace

TAtomicUploadStream::TAtomicUploadStream(int fd, const std::string& file_name)
    : TFileStream(fd, file_name, TFileMode::fmCreate, TShareMode::fmShareExclusive) {}

std::unique_ptr<TStream> TAtomicUploadStream::Open(const TRootFolder& root, std::string_view path,
                                                   const std::string& file_name,
                                                   TAtomicStart start) {
  std::string name;
  TOwnedFd folder(root.ResolveParent(path, name));
  if (folder.Get() < 0) FailUpload(file_name, true, ENOENT);
  struct stat folder_info;
  if (::fstat(folder.Get(), &folder_info) != 0) FailUpload(file_name, true, errno);
  // The file under the name is held from now on, as an upload in place holds
  // it; a link under the name is followed as far as it stays beneath the root.
  int error = 0;
  TOwnedFd current(root.Resolve(path, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, error));
  struct stat current_info {};
  const bool copies = start == TAtomicStart::kCopy && current.Get() >= 0;
  if (current.Get() >= 0) {
    if (start == TAtomicStart::kNewName) FailUpload(file_name, true, EEXIST);
    if (::fstat(current.Get(), &current_info) != 0) FailUpload(file_name, !copies, errno);
    if (!S_ISREG(current_info.st_mode)) {
      FailUpload(file_name, !copies, S_ISDIR(current_info.st_mode) ? EISDIR : EINVAL);
    }
    int result;
    do {
      result = ::flock(current.Get(), LOCK_EX | LOCK_NB);
    } while (result < 0 && errno == EINTR);
    if (result < 0) FailUpload(file_name, !copies, errno);
    // Nor is a file replaced that could not be written in place. Asked of the
    // open file through /proc: an open for writing would tell watchers of the
    // folder that the old file was written when it is closed.
    const std::string self = "/proc/self/fd/" + std::to_string(current.Get());
    if (::faccessat(AT_FDCWD, self.c_str(), W_OK, AT_EACCESS) != 0 && errno == EACCES) {
      FailUpload(file_name, !copies, EACCES);
    }
  } else {
    if (error != ENOENT) FailUpload(file_name, true, error);
    // A link to nothing, or to outside the root, is a taken name, as for Create.
    struct stat link_info;
    if (::fstatat(folder.Get(), name.c_str(), &link_info, AT_SYMLINK_NOFOLLOW) == 0) {
      FailUpload(file_name, true, EEXIST);
    }
  }

  // And the name: no second upload of it begins, whether a file is there or not.
  const TNamesInUpload::TKey key{folder_info.st_dev, folder_info.st_ino, name};
  if (!NamesInUpload().Take(key)) {
    FailUpload(file_name, !copies, start == TAtomicStart::kNewName ? EEXIST : EWOULDBLOCK);
  }
  struct TNameGuard {
    const TNamesInUpload::TKey& key;
    bool handed_over = false;
    ~TNameGuard() {
      if (!handed_over) NamesInUpload().Give(key);
    }
  } name_guard{key};

  bool unsupported = root.new_files_ != TRootNewFiles::kUnnamed;
  int fd = -1;
  std::string hidden;
  if (!unsupported) fd = MakeUnnamed(folder.Get(), unsupported, error);
  if (unsupported) fd = CreateHiddenFile(folder.Get(), hidden, error);
  if (fd < 0) FailUpload(file_name, !copies, error);
  std::unique_ptr<TAtomicUploadStream> stream;
  try {
    stream.reset(new TAtomicUploadStream(fd, file_name));
  } catch (const EFCreateError&) {
    if (!hidden.empty()) ::unlinkat(folder.Get(), hidden.c_str(), 0);
    throw;
  }
  stream->folder_ = folder.Release();
  stream->name_ = name;
  stream->hidden_ = hidden;
  stream->current_ = current.Release();
  stream->folder_device_ = folder_info.st_dev;
  stream->folder_inode_ = folder_info.st_ino;
  stream->holds_name_ = true;
  name_guard.handed_over = true;
  stream->start_ = start;
  stream->keep_new_ = root.uploads_ == TRootUploads::kAtomicKeepNew;
  if (stream->current_ >= 0) {
    // The new version keeps the old one's permissions; failing that, the
    // defaults of a new file.
    ::fchmod(stream->Handle(), current_info.st_mode & 07777);
    if (copies) stream->CopyCurrent();
  }
  return stream;
}

void TAtomicUploadStream::CopyCurrent() {
  const int to = Handle();
  // Where the file system can, the copy shares the old file's blocks until
  // either is written (copy-on-write), which costs nothing whatever the size.
  if (::ioctl(to, FICLONE, current_) == 0) return;
  bool in_kernel = true;
  std::vector<char> buffer;
  for (;;) {
    ssize_t moved;
    if (in_kernel) {
      moved = ::copy_file_range(current_, nullptr, to, nullptr, kCopyChunk, 0);
      if (moved < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                        errno == EOPNOTSUPP)) {
        // Both positions moved alike so far: the copy goes on from there.
        in_kernel = false;
        continue;
      }
    } else {
      if (buffer.empty()) buffer.resize(kCopyBuffer);
      moved = ::read(current_, buffer.data(), buffer.size());
      if (moved > 0) {
        Write(buffer.data(), moved);
        continue;
      }
    }
    if (moved == 0) return;
    if (moved < 0 && errno != EINTR) FailUpload(FileName(), false, errno);
  }
}

bool TAtomicUploadStream::Uploading(int folder, const std::string& name) {
  struct stat info;
  if (::fstat(folder, &info) != 0) return false;
  return NamesInUpload().Holds({info.st_dev, info.st_ino, name});
}

bool TAtomicUploadStream::HoldName(int folder, const std::string& name) {
  struct stat info;
  if (::fstat(folder, &info) != 0) return false;
  return NamesInUpload().Take({info.st_dev, info.st_ino, name});
}

void TAtomicUploadStream::GiveName(int folder, const std::string& name) {
  struct stat info;
  if (::fstat(folder, &info) == 0) NamesInUpload().Give({info.st_dev, info.st_ino, name});
}

TAtomicUploadStream::~TAtomicUploadStream() {
  if (!ended_) Discard();
  if (holds_name_) NamesInUpload().Give({folder_device_, folder_inode_, name_});
  if (current_ >= 0) {
    // As a file stream's: a child process's copy must not keep the lock.
    ::flock(current_, LOCK_UN);
    ::close(current_);
  }
  if (folder_ >= 0) ::close(folder_);
}

void TAtomicUploadStream::EndWriting(bool complete) {
  if (ended_) return;
  ended_ = true;
  if (complete) {
    if ((placed_ = Place(start_ != TAtomicStart::kNewName))) return;
    const int error = errno;
    Discard();
    throw EWriteError("Cannot put file \"" + FileName() + "\" in place. " +
                      std::strerror(error));
  }
  struct stat info;
  const bool holds_bytes = ::fstat(Handle(), &info) == 0 && info.st_size > 0;
  if (keep_new_ && current_ < 0 && holds_bytes && (placed_ = Place(false))) return;
  Discard();
}

bool TAtomicUploadStream::Place(bool replace) {
  if (hidden_.empty()) {
    if (TRootFolder::LinkUnnamed(Handle(), folder_, name_.c_str())) return true;
    if (errno != EEXIST || !replace) return false;
    // A link cannot replace: the file takes a hidden name first, and that name
    // then replaces the old file in one step.
    int error = 0;
    for (int attempt = 0; attempt < kMaxHiddenNameTries && hidden_.empty(); ++attempt) {
      const std::string hidden = NewHiddenName();
      if (TRootFolder::LinkUnnamed(Handle(), folder_, hidden.c_str())) {
        hidden_ = hidden;
      } else if ((error = errno) != EEXIST) {
        break;
      }
    }
    if (hidden_.empty()) {
      errno = error;
      return false;
    }
  }
  const bool placed =
      replace ? ::renameat(folder_, hidden_.c_str(), folder_, name_.c_str()) == 0
              : TRootFolder::MoveNoReplace(folder_, hidden_.c_str(), folder_, name_.c_str());
  if (placed) hidden_.clear();
  return placed;
}

void TAtomicUploadStream::Discard() {
  if (hidden_.empty()) return;
  ::unlinkat(folder_, hidden_.c_str(), 0);
  hidden_.clear();
}
