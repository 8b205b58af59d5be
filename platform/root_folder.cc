#include "platform/root_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/atomic_upload.h"
#include "platform/exceptions.h"
#include "platform/file_stream.h"
#include "platform/hidden_name.h"

namespace {

// Set once the kernel has answered ENOSYS, so later calls go straight to the walk.
std::atomic<bool> openat2_missing{false};

constexpr int kMaxEagainRetries = 16;
// Create: a name that another upload makes, or removes, between the look for
// an existing file and the making of a new one is looked for again, this often.
constexpr int kMaxCreateRaces = 4;

bool IsDotName(std::string_view name) { return name.empty() || name == "." || name == ".."; }

// A NUL ends a name for the system: "a" NUL "b" would name "a". No name holds
// one, so such a path names nothing.
bool HoldableName(std::string_view path) { return path.find('\0') == std::string_view::npos; }

// A path that leaves the root, or a link the walk does not follow, names nothing:
// report it as a missing name rather than as a cross-device or loop error.
int NameNothing(int error) { return error == EXDEV || error == ELOOP ? ENOENT : error; }

[[noreturn]] void FailStream(const std::string& file_name, bool create, int error) {
  const std::string detail = "\"" + file_name + "\". " + std::strerror(error);
  if (create) throw EFCreateError("Cannot create file " + detail);
  throw EFOpenError("Cannot open file " + detail);
}

// A shared lock on the regular file `name` in `folder`, held while its name is
// removed or moved, so that no upload begins on the file meanwhile: the
// descriptor, or -1 when there is none to hold (a link is not followed:
// removing a link loses nothing). `busy` tells that a transfer holds the file
// without sharing: an upload would go on writing a file that no name reaches.
int HoldForChange(int folder, const char* name, bool& busy) {
  busy = false;
  int fd;
  do {
    fd = ::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat info;
  int result = -1;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    do {
      result = ::flock(fd, LOCK_SH | LOCK_NB);
    } while (result < 0 && errno == EINTR);
    busy = result < 0 && errno == EWOULDBLOCK;
  }
  if (result < 0) ::close(fd);
  return result < 0 ? -1 : fd;
}

}  // namespace

bool TRootFolder::MoveNoReplace(int from_folder, const char* from, int to_folder,
                                const char* to) {
  if (::renameat2(from_folder, from, to_folder, to, RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without RENAME_NOREPLACE: a hard link fails on an existing target
  // just as atomically, and only files are moved here.
  if (::linkat(from_folder, from, to_folder, to, 0) != 0) return false;
  return ::unlinkat(from_folder, from, 0) == 0;
}

bool TRootFolder::LinkUnnamed(int fd, int folder, const char* name) {
  // The link through /proc needs no privilege; AT_EMPTY_PATH, for a system
  // without /proc, needs CAP_DAC_READ_SEARCH.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, self.c_str(), folder, name, AT_SYMLINK_FOLLOW) == 0) return true;
  return errno == ENOENT && ::linkat(fd, "", folder, name, AT_EMPTY_PATH) == 0;
}

// Owns one descriptor.
class TRootFolder::TDescriptor {
 public:
  explicit TDescriptor(int fd = -1) : fd_(fd) {}
  TDescriptor(const TDescriptor&) = delete;
  TDescriptor& operator=(const TDescriptor&) = delete;
  TDescriptor(TDescriptor&& other) noexcept : fd_(other.Release()) {}
  ~TDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int Get() const { return fd_; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  bool Valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

TRootFolder::TRootFolder(const std::string& root_path, TRootResolution resolution,
                         TRootNewFiles new_files)
    : root_path_(root_path), resolution_(resolution), new_files_(new_files) {
  do {
    root_fd_ = ::open(root_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  } while (root_fd_ < 0 && errno == EINTR);
  if (root_fd_ < 0) {
    throw EFOpenError("Cannot open folder \"" + root_path + "\". " + std::strerror(errno));
  }
}

TRootFolder::~TRootFolder() { ::close(root_fd_); }

int TRootFolder::Resolve(std::string_view path, int flags, unsigned mode, int& error) const {
  // The temporary files of atomic uploads are nobody's to open.
  if (!HoldableName(path) || (uploads_ != TRootUploads::kInPlace && HoldsHiddenName(path))) {
    error = ENOENT;
    return -1;
  }
  const std::string relative = path.empty() ? std::string(".") : std::string(path);
  if (resolution_ == TRootResolution::kBeneath && !openat2_missing.load()) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0; attempt < kMaxEagainRetries; ++attempt) {
      const long fd = ::syscall(SYS_openat2, root_fd_, relative.c_str(), &how, sizeof how);
      if (fd >= 0) return static_cast<int>(fd);
      error = errno;
      // EAGAIN: a rename somewhere raced the walk; the kernel asks for a retry.
      if (error == EINTR || error == EAGAIN) continue;
      if (error != ENOSYS) {
        error = NameNothing(error);
        return -1;
      }
      openat2_missing.store(true);
      break;
    }
    if (!openat2_missing.load()) return -1;
  }
  const int fd = Walk(relative, flags, mode, error);
  if (fd < 0) error = NameNothing(error);
  return fd;
}

int TRootFolder::Walk(std::string_view path, int flags, unsigned mode, int& error) const {
  // The folders entered so far; ".." steps back to the one before, and never
  // above the root, which is not in the list.
  std::vector<TDescriptor> folders;
  auto current = [&] { return folders.empty() ? root_fd_ : folders.back().Get(); };

  std::vector<std::string_view> components;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(start, end - start);
    if (!component.empty() && component != ".") components.push_back(component);
    start = end + 1;
  }

  const size_t intermediate = components.empty() ? 0 : components.size() - 1;
  for (size_t i = 0; i < intermediate; ++i) {
    if (components[i] == "..") {
      if (folders.empty()) {
        error = ENOENT;
        return -1;
      }
      folders.pop_back();
      continue;
    }
    const std::string name(components[i]);
    int fd;
    do {
      fd = ::openat(current(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      error = errno;
      return -1;
    }
    folders.emplace_back(fd);
  }

  std::string_view last = components.empty() ? std::string_view(".") : components.back();
  if (last == "..") {
    if (folders.empty()) {
      error = ENOENT;
      return -1;
    }
    folders.pop_back();
    last = ".";
  }
  const std::string last_name(last);
  int fd;
  do {
    fd = ::openat(current(), last_name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  if (flags & O_PATH) {
    // O_PATH | O_NOFOLLOW opens a final symbolic link itself; the walk follows none.
    struct stat info;
    if (::fstat(fd, &info) == 0 && S_ISLNK(info.st_mode)) {
      ::close(fd);
      error = ELOOP;
      return -1;
    }
  }
  return fd;
}

int TRootFolder::ResolveParent(std::string_view path, std::string& name) const {
  const size_t slash = path.rfind('/');
  name = std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
  if (IsDotName(name) || !HoldableName(name)) return -1;
  if (uploads_ != TRootUploads::kInPlace && IsHiddenName(name)) return -1;
  const std::string_view parent =
      slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
  int error = 0;
  return Resolve(parent, O_PATH | O_DIRECTORY, 0, error);
}

std::unique_ptr<TRootFolder> TRootFolder::OpenSubfolder(std::string_view path) const {
  int error = 0;
  const int fd = Resolve(path, O_PATH | O_DIRECTORY, 0, error);
  if (fd < 0) return nullptr;
  std::string sub_path = root_path_;
  if (!path.empty()) {
    if (sub_path.empty() || sub_path.back() != '/') sub_path += '/';
    sub_path += path;
  }
  return std::unique_ptr<TRootFolder>(new TRootFolder(std::move(sub_path), *this, fd));
}

bool TRootFolder::DirectoryExists(std::string_view path) const {
  int error = 0;
  TDescriptor fd(Resolve(path, O_PATH, 0, error));
  struct stat info;
  return fd.Valid() && ::fstat(fd.Get(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool TRootFolder::FileExists(std::string_view path) const {
  int error = 0;
  TDescriptor fd(Resolve(path, O_PATH, 0, error));
  struct stat info;
  return fd.Valid() && ::fstat(fd.Get(), &info) == 0 && !S_ISDIR(info.st_mode);
}

int64_t TRootFolder::FileSize(std::string_view path) const {
  int error = 0;
  TDescriptor fd(Resolve(path, O_PATH, 0, error));
  struct stat info;
  if (!fd.Valid() || ::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode)) return -1;
  return info.st_size;
}

std::optional<time_t> TRootFolder::FileTime(std::string_view path) const {
  int error = 0;
  TDescriptor fd(Resolve(path, O_PATH, 0, error));
  struct stat info;
  if (!fd.Valid() || ::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return info.st_mtim.tv_sec;
}

bool TRootFolder::SetFileTime(std::string_view path, time_t last_write) const {
  // futimens needs a descriptor that is not O_PATH; O_NONBLOCK keeps a FIFO
  // from blocking the open, and the type test below refuses it.
  int error = 0;
  TDescriptor fd(Resolve(path, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, error));
  struct stat info;
  if (!fd.Valid() || ::fstat(fd.Get(), &info) != 0) return false;
  if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) return false;
  const timespec times[2] = {{last_write, 0}, {last_write, 0}};
  return ::futimens(fd.Get(), times) == 0;
}

struct TRootFolderListing::TOwnInfo {
  struct stat folder;
  struct stat root;
};

TRootFolderListing::~TRootFolderListing() {
  if (dir_ != nullptr) ::closedir(static_cast<DIR*>(dir_));
}

std::unique_ptr<TRootFolderListing> TRootFolder::OpenListing(std::string_view path) const {
  int error = 0;
  TDescriptor folder(Resolve(path, O_RDONLY | O_DIRECTORY, 0, error));
  if (!folder.Valid()) return nullptr;
  std::unique_ptr<TRootFolderListing> listing(new TRootFolderListing());
  listing->info_ = std::make_unique<TRootFolderListing::TOwnInfo>();
  struct stat& folder_info = listing->info_->folder;
  struct stat& root_info = listing->info_->root;
  if (::fstat(folder.Get(), &folder_info) != 0 || ::fstat(root_fd_, &root_info) != 0) {
    return nullptr;
  }
  listing->is_root_ =
      folder_info.st_dev == root_info.st_dev && folder_info.st_ino == root_info.st_ino;
  // fdopendir takes the descriptor over; closedir closes it.
  DIR* dir = ::fdopendir(folder.Get());
  if (dir == nullptr) return nullptr;
  folder.Release();
  listing->dir_ = dir;
  listing->root_ = this;
  listing->prefix_ = std::string(path);
  if (!listing->prefix_.empty() && listing->prefix_.back() != '/') listing->prefix_ += '/';
  return listing;
}

bool TRootFolderListing::Next(TRootEntry& entry) {
  DIR* dir = static_cast<DIR*>(dir_);
  const int dir_fd = ::dirfd(dir);
  while (const dirent* record = ::readdir(dir)) {
    const std::string name = record->d_name;
    if (root_->uploads_ != TRootUploads::kInPlace && IsHiddenName(name)) continue;
    struct stat info;
    bool known = false;
    if (name == "." || (name == ".." && is_root_)) {
      // The root's parent lies outside: show the root's own data for it.
      info = name == "." ? info_->folder : info_->root;
      known = true;
    } else if (::fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
      known = true;
      if (S_ISLNK(info.st_mode)) {
        int link_error = 0;
        TRootFolder::TDescriptor target(root_->Resolve(prefix_ + name, O_PATH, 0, link_error));
        struct stat target_info;
        // kWalk opens the link itself, which no operation follows either.
        if (!target.Valid() || ::fstat(target.Get(), &target_info) != 0 ||
            S_ISLNK(target_info.st_mode)) {
          continue;
        }
        info = target_info;
      }
    }
    if (!known) continue;  // gone since readdir saw it
    entry.name = name;
    entry.size = info.st_size;
    entry.last_write = info.st_mtim.tv_sec;
    entry.is_folder = S_ISDIR(info.st_mode);
    return true;
  }
  return false;
}

std::vector<TRootEntry> TRootFolder::ListFolder(std::string_view path) const {
  std::vector<TRootEntry> entries;
  std::unique_ptr<TRootFolderListing> listing = OpenListing(path);
  if (!listing) return entries;
  TRootEntry entry;
  while (listing->Next(entry)) entries.push_back(entry);
  return entries;
}

bool TRootFolder::CreateDir(std::string_view path) const {
  std::string name;
  TDescriptor parent(ResolveParent(path, name));
  return parent.Valid() && ::mkdirat(parent.Get(), name.c_str(), 0777) == 0;
}

bool TRootFolder::RemoveDir(std::string_view path) const {
  std::string name;
  TDescriptor parent(ResolveParent(path, name));
  return parent.Valid() && ::unlinkat(parent.Get(), name.c_str(), AT_REMOVEDIR) == 0;
}

bool TRootFolder::DeleteFile(std::string_view path) const {
  std::string name;
  TDescriptor parent(ResolveParent(path, name));
  if (!parent.Valid()) return false;
  bool busy = false;
  const TDescriptor held(HoldForChange(parent.Get(), name.c_str(), busy));
  if (busy || TAtomicUploadStream::Uploading(parent.Get(), name)) {
    errno = EWOULDBLOCK;
    return false;
  }
  return ::unlinkat(parent.Get(), name.c_str(), 0) == 0;
}

bool TRootFolder::RenameFile(std::string_view from, std::string_view to) const {
  std::string from_name, to_name;
  TDescriptor from_parent(ResolveParent(from, from_name));
  TDescriptor to_parent(ResolveParent(to, to_name));
  if (!from_parent.Valid() || !to_parent.Valid()) return false;
  // A file in upload in place keeps its bytes under a new name, and one is
  // never moved over: only the names atomic uploads hold need refusing. The
  // target name is held as an upload holds it, so that no atomic upload of it
  // begins meanwhile and puts its file over the one moved there.
  if (TAtomicUploadStream::Uploading(from_parent.Get(), from_name) ||
      !TAtomicUploadStream::HoldName(to_parent.Get(), to_name)) {
    errno = EWOULDBLOCK;
    return false;
  }
  const bool moved =
      MoveNoReplace(from_parent.Get(), from_name.c_str(), to_parent.Get(), to_name.c_str());
  const int error = errno;
  TAtomicUploadStream::GiveName(to_parent.Get(), to_name);
  errno = error;
  return moved;
}

bool TRootFolder::NameTaken(std::string_view path) const {
  std::string name;
  TDescriptor parent(ResolveParent(path, name));
  struct stat info;
  if (!parent.Valid()) return false;
  return ::fstatat(parent.Get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 ||
         TAtomicUploadStream::Uploading(parent.Get(), name);
}

std::unique_ptr<TFileStream> TRootFolder::OpenFile(std::string_view path,
                                                   const std::string& file_name, int flags,
                                                   TFileMode mode, TShareMode share,
                                                   int& error) const {
  // O_NONBLOCK keeps a FIFO or device in the tree from blocking the open; only
  // regular files get through. Reading a regular file ignores the flag, so a
  // stream for reading keeps it; one for writing drops it, since splice(2) into
  // the file would honour it.
  TDescriptor fd(Resolve(path, flags | O_NONBLOCK | O_NOCTTY, 0, error));
  if (!fd.Valid()) return nullptr;
  struct stat info;
  if (::fstat(fd.Get(), &info) != 0) {
    error = errno;
    return nullptr;
  }
  if (!S_ISREG(info.st_mode)) {
    error = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    return nullptr;
  }
  if ((flags & O_ACCMODE) != O_RDONLY) {
    const int status = ::fcntl(fd.Get(), F_GETFL);
    if (status < 0 || ::fcntl(fd.Get(), F_SETFL, status & ~O_NONBLOCK) < 0) {
      error = errno;
      return nullptr;
    }
  }
  return std::make_unique<TFileStream>(fd.Release(), file_name, mode, share);
}

std::unique_ptr<TFileStream> TRootFolder::CreateHeld(std::string_view path,
                                                     const std::string& file_name,
                                                     int& error) const {
  // Made under its name and locked afterwards, a new file could be opened in
  // between: a download would take the lock, send the empty file as complete
  // and make the upload fail. Made locked and named afterwards, it never can.
  std::string name;
  TDescriptor folder(ResolveParent(path, name));
  if (!folder.Valid()) {
    error = ENOENT;
    return nullptr;
  }
  if (new_files_ == TRootNewFiles::kUnnamed) {
    bool unsupported = false;
    std::unique_ptr<TFileStream> stream =
        CreateUnnamed(folder.Get(), name, file_name, unsupported, error);
    if (stream || !unsupported) return stream;
  }
  return CreateHidden(folder.Get(), name, file_name, error);
}

std::unique_ptr<TFileStream> TRootFolder::CreateUnnamed(int folder, const std::string& name,
                                                        const std::string& file_name,
                                                        bool& unsupported, int& error) const {
  const int fd = OpenUnnamedFile(folder, unsupported, error);
  if (fd < 0) return nullptr;
  auto stream = std::make_unique<TFileStream>(fd, file_name, TFileMode::fmCreate,
                                              TShareMode::fmShareExclusive);
  if (LinkUnnamed(stream->Handle(), folder, name.c_str())) return stream;
  error = errno;
  unsupported = error == ENOENT || error == EPERM || error == EOPNOTSUPP;
  return nullptr;
}

std::unique_ptr<TFileStream> TRootFolder::CreateHidden(int folder, const std::string& name,
                                                       const std::string& file_name,
                                                       int& error) const {
  std::string hidden;
  const int fd = CreateHiddenFile(folder, hidden, error);
  if (fd < 0) return nullptr;
  std::unique_ptr<TFileStream> stream;
  try {
    stream = std::make_unique<TFileStream>(fd, file_name, TFileMode::fmCreate,
                                           TShareMode::fmShareExclusive);
  } catch (const EFCreateError&) {
    ::unlinkat(folder, hidden.c_str(), 0);  // someone found the name and took it first
    throw;
  }
  if (MoveNoReplace(folder, hidden.c_str(), folder, name.c_str())) return stream;
  error = errno;
  ::unlinkat(folder, hidden.c_str(), 0);
  return nullptr;
}

std::unique_ptr<TStream> TRootFolder::OpenRead(std::string_view path,
                                               const std::string& file_name,
                                               TShareMode share) const {
  int error = 0;
  std::unique_ptr<TFileStream> stream =
      OpenFile(path, file_name, O_RDONLY, TFileMode::fmOpenRead, share, error);
  if (!stream) FailStream(file_name, false, error);
  return stream;
}

std::unique_ptr<TStream> TRootFolder::OpenWrite(std::string_view path,
                                                const std::string& file_name) const {
  if (uploads_ != TRootUploads::kInPlace) {
    return TAtomicUploadStream::Open(*this, path, file_name, TAtomicStart::kCopy);
  }
  int error = 0;
  std::unique_ptr<TFileStream> stream = OpenFile(path, file_name, O_WRONLY, TFileMode::fmOpenWrite,
                                                 TShareMode::fmShareExclusive, error);
  if (!stream) FailStream(file_name, false, error);
  return stream;
}

std::unique_ptr<TStream> TRootFolder::Create(std::string_view path,
                                             const std::string& file_name) const {
  if (uploads_ != TRootUploads::kInPlace) {
    return TAtomicUploadStream::Open(*this, path, file_name, TAtomicStart::kEmpty);
  }
  int error = 0;
  for (int attempt = 0; attempt < kMaxCreateRaces; ++attempt) {
    // No O_TRUNC: the stream empties an existing file once it holds the lock,
    // so a file that another transfer holds is never cut under it.
    std::unique_ptr<TFileStream> stream = OpenFile(path, file_name, O_RDWR, TFileMode::fmCreate,
                                                   TShareMode::fmShareExclusive, error);
    if (stream) return stream;
    if (error != ENOENT) break;
    stream = CreateHeld(path, file_name, error);
    if (stream) return stream;
    if (error != EEXIST) break;
  }
  FailStream(file_name, true, error);
}

std::unique_ptr<TStream> TRootFolder::CreateNew(std::string_view path,
                                                const std::string& file_name) const {
  if (uploads_ != TRootUploads::kInPlace) {
    return TAtomicUploadStream::Open(*this, path, file_name, TAtomicStart::kNewName);
  }
  int error = 0;
  std::unique_ptr<TFileStream> stream = CreateHeld(path, file_name, error);
  if (!stream) FailStream(file_name, true, error);
  return stream;
}
