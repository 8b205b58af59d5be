#include "platform/file_stream.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "platform/exceptions.h"

namespace {

int OpenFlags(TFileMode mode) {
  switch (mode) {
    case TFileMode::fmOpenRead: return O_RDONLY;
    case TFileMode::fmOpenWrite: return O_WRONLY;
    case TFileMode::fmOpenReadWrite: return O_RDWR;
    // The constructor taking a path masks O_TRUNC out again and leaves the emptying to Lock.
    case TFileMode::fmCreate: return O_RDWR | O_CREAT | O_TRUNC;
    case TFileMode::fmAppend: return O_WRONLY | O_CREAT | O_APPEND;
  }
  return O_RDONLY;
}

}  // namespace

TFileStream::TFileStream(const std::string& file_name, TFileMode mode, TShareMode share)
    : file_name_(file_name) {
  // An existing file is emptied only once the lock is held, so that a file in
  // use by another stream is never truncated under it.
  const int flags = (OpenFlags(mode) & ~O_TRUNC) | O_CLOEXEC;
  do {
    fd_ = ::open(file_name.c_str(), flags, 0666);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) Fail(mode, errno);
  // A folder opens for reading, but is no file to stream: refuse it at once
  // rather than fail on the first read.
  struct stat info;
  if (::fstat(fd_, &info) < 0) Fail(mode, errno);
  if (S_ISDIR(info.st_mode)) Fail(mode, EISDIR);
  Lock(mode, share);
}

TFileStream::TFileStream(int fd, const std::string& file_name, TFileMode mode, TShareMode share)
    : fd_(fd), file_name_(file_name) {
  Lock(mode, share);
}

void TFileStream::Lock(TFileMode mode, TShareMode share) {
  if (share != TShareMode::fmShareDenyNone) {
    // Shared locks coexist, so two fmShareDenyWrite streams can hold one file, while an exclusive
    // request fails against either kind. The lock belongs to the open file, so two opens within
    // this process conflict as well.
    const int operation = (share == TShareMode::fmShareExclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    int result;
    do {
      result = ::flock(fd_, operation);
    } while (result < 0 && errno == EINTR);
    if (result < 0) Fail(mode, errno);
  }
  if (mode == TFileMode::fmCreate && ::ftruncate(fd_, 0) < 0) Fail(mode, errno);
}

// Closes the descriptor here because the destructor does not run for a constructor that throws.
// The error number arrives as an argument, so close cannot overwrite it.
void TFileStream::Fail(TFileMode mode, int error) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  const std::string detail = "\"" + file_name_ + "\". " + std::strerror(error);
  if (mode == TFileMode::fmCreate) throw EFCreateError("Cannot create file " + detail);
  throw EFOpenError("Cannot open file " + detail);
}

TFileStream::~TFileStream() {
  if (fd_ < 0) return;
  // Unlocked before the close: a hook's child process started meanwhile holds a
  // copy of the descriptor until it has replaced its program, and with a plain
  // close the lock would stay with that copy, refusing the next transfer of the
  // file for that long.
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

int64_t TFileStream::Read(void* buffer, int64_t count) {
  // A negative count would become a huge size_t in the call below.
  if (count <= 0) return 0;
  ssize_t n;
  do {
    n = ::read(fd_, buffer, static_cast<size_t>(count));
  } while (n < 0 && errno == EINTR);
  if (n < 0) throw EReadError(std::string("Stream read error: ") + std::strerror(errno));
  return n;
}

int64_t TFileStream::Write(const void* buffer, int64_t count) {
  const char* bytes = static_cast<const char*>(buffer);
  int64_t written = 0;
  // One call may take only part of the data: if 4 of 10 bytes go out, the next call starts at byte
  // 4 with 6 left.
  while (written < count) {
    const ssize_t n = ::write(fd_, bytes + written, static_cast<size_t>(count - written));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EWriteError(std::string("Stream write error: ") + std::strerror(errno));
    }
    written += n;
  }
  return written;
}

int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin) {
  const int whence = origin == TSeekOrigin::soBeginning ? SEEK_SET
                     : origin == TSeekOrigin::soCurrent ? SEEK_CUR
                                                        : SEEK_END;
  const off_t position = ::lseek(fd_, offset, whence);
  if (position < 0) throw EStreamError(std::string("Stream seek error: ") + std::strerror(errno));
  return position;
}

void TFileStream::SetSize(int64_t size) {
  const int64_t position = Position();
  if (::ftruncate(fd_, size) < 0) {
    throw EWriteError(std::string("Stream write error: ") + std::strerror(errno));
  }
  // ftruncate leaves the position alone. Cutting a file to 40 bytes with the position at 100 moves
  // it to 40, or the next write would leave a gap of zeros.
  if (position > size) SetPosition(size);
}

int64_t TFileStream::Size() {
  struct stat info;
  if (::fstat(fd_, &info) < 0) {
    throw EStreamError(std::string("Stream error: ") + std::strerror(errno));
  }
  return info.st_size;
}

TFileStream* TFileStream::KernelTarget(int64_t& room) {
  room = std::numeric_limits<int64_t>::max();
  return this;
}
