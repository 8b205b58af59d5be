#ifndef QNT_PLATFORM_ATOMIC_UPLOAD_H_
#define QNT_PLATFORM_ATOMIC_UPLOAD_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/file_stream.h"

class TRootFolder;

// What an atomic upload's temporary file starts with, and what it may replace.
enum class TAtomicStart {
  kEmpty,    // nothing; replaces the file under the name (STOR)
  kCopy,     // a copy of the file under the name, if any (APPE, REST before STOR)
  kNewName,  // nothing; the name must be free at the start and at the end (STOU)
};

// An upload written to a temporary file in the folder of its name: an unnamed
// file (O_TMPFILE) or, where the file system has none, a file of a hidden name
// (IsHiddenName) that the root folder hides from every operation. Only a
// complete upload takes the name, in one step (a link, or a rename over the old
// file), so the old version stays whole until then and no one ever finds a part
// of the new one under the name.
//
// While the stream lives it holds, without sharing, the file that was under the
// name at the start (no download of it begins meanwhile, and no upload begins
// while one runs) and the name itself (no second upload of the name begins,
// whether a file is there or not).
//
// Made by TRootFolder's Create, CreateNew and OpenWrite with an atomic way of
// uploads; the caller owns it. One thread at a time.
class TAtomicUploadStream : public TFileStream {
 public:
  // Starts an upload of `path` beneath `root` as `start` says. Raises
  // EFCreateError "Cannot create file "%s". %s" (`file_name` and the system's
  // text) for what TRootFolder::Create refuses: a missing folder, a folder or a
  // link to nothing under the name, a file held by another transfer, and the
  // name held by another upload ("Resource temporarily unavailable"); kNewName
  // also for any file under the name ("File exists"). kCopy of an existing
  // file raises EFOpenError "Cannot open file "%s". %s" instead, as OpenWrite.
  static std::unique_ptr<TStream> Open(const TRootFolder& root, std::string_view path,
                                       const std::string& file_name, TAtomicStart start);
  // Whether an upload holds the name `name` in the folder `folder` (a
  // descriptor). Any thread.
  static bool Uploading(int folder, const std::string& name);
  // Holds the name `name` in the folder `folder` as an upload does, so that no
  // upload of it begins until GiveName; false when an upload holds it. Any
  // thread.
  static bool HoldName(int folder, const std::string& name);
  static void GiveName(int folder, const std::string& name);

  // Without EndWriting, the temporary file goes and the name stays as it was.
  ~TAtomicUploadStream() override;

  // `complete`: the file takes the name, replacing what is there (kNewName: only
  // while the name is free); raises EWriteError "Cannot put file "%s" in place.
  // %s" when it cannot, and the temporary file goes. Not complete: the
  // temporary file goes, except that with TRootUploads::kAtomicKeepNew, when no
  // file was under the name at the start, what arrived (a byte at least) takes
  // the name while it is free. Only the first call counts.
  void EndWriting(bool complete) override;
  // Whether EndWriting gave the file the name.
  bool Placed() const override { return placed_; }

 private:
  TAtomicUploadStream(int fd, const std::string& file_name);
  // Fills the new file with the content of current_.
  void CopyCurrent();
  // Gives the file the name; false, with errno set, when it cannot.
  bool Place(bool replace);
  // Removes the hidden name of the temporary file, if it has one.
  void Discard();

  int folder_ = -1;     // the name's folder (O_PATH)
  std::string name_;    // the name in it
  std::string hidden_;  // the temporary file's name; empty for an unnamed one
  int current_ = -1;    // the file under the name at the start, held; -1: none
  uint64_t folder_device_ = 0;  // with folder_inode_ and name_, the name held
  uint64_t folder_inode_ = 0;
  bool holds_name_ = false;
  TAtomicStart start_ = TAtomicStart::kEmpty;
  bool keep_new_ = false;
  bool ended_ = false;
  bool placed_ = false;
};

#endif  // QNT_PLATFORM_ATOMIC_UPLOAD_H_
