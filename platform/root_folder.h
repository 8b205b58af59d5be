#ifndef QNT_PLATFORM_ROOT_FOLDER_H_
#define QNT_PLATFORM_ROOT_FOLDER_H_

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/file_stream.h"
#include "platform/stream.h"

// One entry of a folder as RootFolder::ListFolder reports it.
struct TRootEntry {
  std::string name;
  int64_t size = 0;
  time_t last_write = 0;  // seconds since the epoch
  bool is_folder = false;
};

class TRootFolder;

// The entries of one folder, read from the file system one at a time, so that a
// folder of any size costs the same memory. Made by TRootFolder::OpenListing; it
// holds the folder open until it is freed. Used by one thread at a time (not
// necessarily the one that opened it); the root folder must outlive it.
class TRootFolderListing {
 public:
  ~TRootFolderListing();
  TRootFolderListing(const TRootFolderListing&) = delete;
  TRootFolderListing& operator=(const TRootFolderListing&) = delete;

  // The next entry, as TRootFolder::ListFolder reports it; false at the end.
  bool Next(TRootEntry& entry);

 private:
  friend class TRootFolder;
  TRootFolderListing() = default;

  const TRootFolder* root_ = nullptr;
  void* dir_ = nullptr;  // the DIR of the folder
  std::string prefix_;   // the folder's path with a trailing "/", or empty
  bool is_root_ = false;
  struct TOwnInfo;
  std::unique_ptr<TOwnInfo> info_;  // the folder's and the root's own data
};

// How paths beneath the root are resolved.
enum class TRootResolution {
  // openat2 with RESOLVE_BENEATH when the kernel has it, else kWalk. A symbolic
  // link is followed as long as it stays beneath the root.
  kBeneath,
  // A walk one component at a time with O_NOFOLLOW: no symbolic link is followed.
  kWalk,
};

// How a new file is made, so that it appears under its name only once the
// stream that writes it holds its lock.
enum class TRootNewFiles {
  // An unnamed file (O_TMPFILE) given its name by a link when it is locked;
  // where the file system has no unnamed files, kHiddenName.
  kUnnamed,
  // A file of a hidden, random name in the same folder, renamed to its name
  // when it is locked.
  kHiddenName,
};

// How the streams of Create, CreateNew and OpenWrite bring an upload to its
// name ([Server] AtomicUploads).
enum class TRootUploads {
  // Written under the name as the bytes arrive.
  kInPlace,
  // Written to a temporary file that no operation finds (TAtomicUploadStream),
  // put in place of the name only once the upload is complete; a failed upload
  // leaves the name as it was.
  kAtomic,
  // kAtomic, except that a failed upload of a name that did not exist leaves
  // the bytes that arrived under the name, so that the upload can be resumed.
  kAtomicKeepNew,
};

// File operations confined beneath one folder, the root. The root is opened once,
// as a directory descriptor, and every path is resolved relative to it so that no
// component, symbolic links included, leads an operation outside: a path that
// would leave the root names nothing (it does not exist, cannot be created).
//
// Paths are relative to the root, with "/" between components and no leading "/";
// the empty path is the root itself. Callers fold "." and ".." beforehand; a ".."
// that would climb above the root names nothing here too. A path with a NUL
// byte names nothing either.
//
// All operations are const and may be called from many threads at once.
class TRootFolder {
 public:
  // Opens `root_path` (a folder). Raises EFOpenError "Cannot open folder "%s". %s"
  // with the system's error text when it cannot be opened as a folder.
  explicit TRootFolder(const std::string& root_path,
                       TRootResolution resolution = TRootResolution::kBeneath,
                       TRootNewFiles new_files = TRootNewFiles::kUnnamed);
  TRootFolder(const TRootFolder&) = delete;
  TRootFolder& operator=(const TRootFolder&) = delete;
  ~TRootFolder();

  const std::string& RootPath() const { return root_path_; }

  // The folder `path` beneath the root as a root folder of its own (an
  // account's home): opened through this one, so that no link leads it
  // outside, and every operation on it is confined beneath it in turn. None
  // when `path` names no folder beneath the root. Its RootPath is this one's
  // followed by "/" and `path`; it resolves, makes new files and takes uploads
  // the way this one does.
  std::unique_ptr<TRootFolder> OpenSubfolder(std::string_view path) const;
  // How uploads reach their names; with an atomic way, names of the form
  // IsHiddenName (the temporary files) name nothing, for every operation and
  // every component of a path, and no listing shows them. Before the folder is
  // shared between threads.
  void SetUploads(TRootUploads uploads) { uploads_ = uploads; }

  // Whether `path` names a folder / something that is not a folder.
  bool DirectoryExists(std::string_view path) const;
  bool FileExists(std::string_view path) const;
  // The size in bytes of the regular file `path`; -1 when it is none.
  int64_t FileSize(std::string_view path) const;

  // The last-write time of the regular file `path`; none when it is none.
  std::optional<time_t> FileTime(std::string_view path) const;
  // Sets the last-write time (and the access time) of the file or folder
  // `path`; false when it is neither or the time cannot be set.
  bool SetFileTime(std::string_view path, time_t last_write) const;

  // The entries of the folder `path`, "." and ".." included, in the order the file
  // system returns them; empty when it is no readable folder. An entry that is a
  // symbolic link shows what it leads to when the resolution follows it to
  // something beneath the root; any other link (leading outside, to nothing,
  // or not followed by kWalk) names nothing, as for every other operation,
  // and is left out: a client would only meet an error at that name.
  std::vector<TRootEntry> ListFolder(std::string_view path) const;
  // The same entries, read one at a time; none when `path` is no readable
  // folder.
  std::unique_ptr<TRootFolderListing> OpenListing(std::string_view path) const;

  // One level: the parent must exist. False when not created.
  bool CreateDir(std::string_view path) const;
  // The folder must be empty; the root itself is never removed. False on failure.
  bool RemoveDir(std::string_view path) const;
  // Removes a name that is not a folder (a link itself, never what it leads to).
  // Fails, with errno EWOULDBLOCK, while an upload holds the name or a
  // transfer holds the file without sharing.
  bool DeleteFile(std::string_view path) const;
  // Moves `from` to `to`; fails (false) when `to` exists, and with errno
  // EWOULDBLOCK while an atomic upload holds either name.
  bool RenameFile(std::string_view from, std::string_view to) const;
  // Whether a new file cannot be made at `path`: something (a link to nothing
  // included) is there, or an atomic upload is making a file of that name.
  bool NameTaken(std::string_view path) const;

  // The streams below are opened without sharing: while one is open, another
  // open of the same file fails. Only regular files are opened. `file_name` is
  // the name the error messages show. The caller owns the stream. A file that
  // Create or CreateNew makes appears under its name already held by the
  // stream, so no other open ever finds it empty and free.

  // An existing file for reading. Raises EFOpenError "Cannot open file "%s". %s".
  // With fmShareDenyWrite any number of such reads may hold the file at once,
  // while every open for writing (and every exclusive one) still fails, and a
  // read fails while a writer holds the file.
  std::unique_ptr<TStream> OpenRead(std::string_view path, const std::string& file_name,
                                    TShareMode share = TShareMode::fmShareExclusive) const;
  // An existing file for writing, its content kept. Raises EFOpenError as above.
  std::unique_ptr<TStream> OpenWrite(std::string_view path, const std::string& file_name) const;
  // A new file, or an existing one emptied (once it is held), for writing.
  // Raises EFCreateError "Cannot create file "%s". %s". A name that is a
  // symbolic link to nothing is not followed: it fails as a taken name.
  std::unique_ptr<TStream> Create(std::string_view path, const std::string& file_name) const;
  // A new file only: an existing name, a symbolic link included, fails with
  // EFCreateError "... File exists" (never replaced).
  std::unique_ptr<TStream> CreateNew(std::string_view path, const std::string& file_name) const;
  // With an atomic way of uploads, the three above give a TAtomicUploadStream:
  // OpenWrite's starts as a copy of the file, Create's empty, and the name
  // changes only when the stream is told EndWriting; the file under the name
  // is held meanwhile all the same, and so is the name itself.

 private:
  friend class TRootFolderListing;
  friend class TAtomicUploadStream;
  class TDescriptor;
  // Takes `fd` (a folder opened O_PATH) as the root, with the ways of `parent`.
  TRootFolder(std::string root_path, const TRootFolder& parent, int fd)
      : root_path_(std::move(root_path)),
        resolution_(parent.resolution_),
        new_files_(parent.new_files_),
        uploads_(parent.uploads_),
        root_fd_(fd) {}
  // Gives the unnamed file `fd` (O_TMPFILE) the name `name` in `folder`;
  // false, with errno set, when it cannot (EEXIST: the name is taken).
  static bool LinkUnnamed(int fd, int folder, const char* name);
  // Moves the name `from` to `to` (each in its folder descriptor); fails, with
  // errno set, when `to` exists.
  static bool MoveNoReplace(int from_folder, const char* from, int to_folder, const char* to);
  // Opens `path` beneath the root with open(2) `flags` (and `mode` for O_CREAT);
  // returns the descriptor, or -1 with the error number in `error`.
  int Resolve(std::string_view path, int flags, unsigned mode, int& error) const;
  int Walk(std::string_view path, int flags, unsigned mode, int& error) const;
  // Opens the folder that holds the last component of `path` (O_PATH) and gives
  // that component's name; -1 when there is none or the folder is not there.
  int ResolveParent(std::string_view path, std::string& name) const;
  // The existing regular file `path` opened with `flags`, held as `mode` and
  // `share` ask; nullptr with the error number in `error` when it cannot be
  // opened. Raises as TFileStream when it is held elsewhere.
  std::unique_ptr<TFileStream> OpenFile(std::string_view path, const std::string& file_name,
                                        int flags, TFileMode mode, TShareMode share,
                                        int& error) const;
  // Makes the file `path`, which must not exist, for reading and writing,
  // held without sharing before its name appears; nullptr with the error
  // number in `error` when it cannot (EEXIST: the name is taken).
  std::unique_ptr<TFileStream> CreateHeld(std::string_view path, const std::string& file_name,
                                          int& error) const;
  // CreateHeld in the folder `folder` (a descriptor), by TRootNewFiles:
  // `unsupported` tells that the file system has no unnamed files.
  std::unique_ptr<TFileStream> CreateUnnamed(int folder, const std::string& name,
                                             const std::string& file_name, bool& unsupported,
                                             int& error) const;
  std::unique_ptr<TFileStream> CreateHidden(int folder, const std::string& name,
                                            const std::string& file_name, int& error) const;

  std::string root_path_;
  TRootResolution resolution_;
  TRootNewFiles new_files_;
  TRootUploads uploads_ = TRootUploads::kInPlace;
  int root_fd_ = -1;
};

#endif  // QNT_PLATFORM_ROOT_FOLDER_H_
