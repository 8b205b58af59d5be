#ifndef QNT_PLATFORM_FILE_STREAM_H_
#define QNT_PLATFORM_FILE_STREAM_H_

#include <cstdint>
#include <string>

#include "platform/stream.h"

enum class TFileMode {
  fmOpenRead,       // existing file, reading
  fmOpenWrite,      // existing file, writing, content kept
  fmOpenReadWrite,  // existing file, both, content kept
  fmCreate,         // new file, or an existing one emptied; reading and writing
  fmAppend,         // new file, or an existing one kept; every write goes to its end
};

enum class TShareMode {
  fmShareExclusive,  // "open without sharing": no other open of the file succeeds
  fmShareDenyWrite,  // others may read but not write
  fmShareDenyNone,
};

// A stream on a file. Sharing is an advisory flock(2) taken without waiting, so
// a second open of a file in use fails at once instead of blocking. The stream
// owns its descriptor and closes it when destroyed.
class TFileStream : public TStream {
 public:
  // Opens `file_name`. Fails with EFCreateError "Cannot create file "%s". %s"
  // for fmCreate and EFOpenError "Cannot open file "%s". %s" otherwise, with the
  // system's error text; a file held by another open, and a folder, fail the
  // same way. fmCreate empties an existing file only once the lock is held.
  TFileStream(const std::string& file_name, TFileMode mode, TShareMode share);
  // Takes over `fd`, a file the caller has opened for `mode` and checked (for
  // example beneath a root folder); applies the share lock, and on failure
  // closes `fd` and raises as above, naming `file_name`.
  TFileStream(int fd, const std::string& file_name, TFileMode mode, TShareMode share);
  ~TFileStream() override;

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  void SetSize(int64_t size) override;
  int64_t Size() override;
  // Itself, with no bound.
  TFileStream* KernelTarget(int64_t& room) override;

  int Handle() const { return fd_; }
  const std::string& FileName() const { return file_name_; }

 private:
  void Lock(TFileMode mode, TShareMode share);
  [[noreturn]] void Fail(TFileMode mode, int error);

  int fd_ = -1;
  std::string file_name_;
};

#endif  // QNT_PLATFORM_FILE_STREAM_H_
