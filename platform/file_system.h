#ifndef QNT_PLATFORM_FILE_SYSTEM_H_
#define QNT_PLATFORM_FILE_SYSTEM_H_

#include <cstdint>
#include <string>
#include <vector>

#include "platform/date_time.h"

// File-system calls on plain paths (relative paths start at the current working
// directory; nothing here confines a path beneath a root). Each call is one
// system call or a short sequence of them and may be made from any thread.
// Symbolic links are followed.

// Whether `path` names something that exists and is not a folder.
bool FileExists(const std::string& path);
// Whether `path` names an existing folder.
bool DirectoryExists(const std::string& path);
// The current working directory, without a trailing "/" (except for "/" itself);
// empty when the system cannot tell it.
std::string GetCurrentDir();

// Each of these returns whether it succeeded.
// Creates the folder `path` (its parent must exist).
bool CreateDir(const std::string& path);
// Removes the folder `path`, which must be empty.
bool RemoveDir(const std::string& path);
// Deletes the file `path`; a folder is not deleted.
bool DeleteFile(const std::string& path);
// Renames (moves) the file or folder `old_name` to `new_name`. Fails, and
// changes nothing, when `new_name` exists.
bool RenameFile(const std::string& old_name, const std::string& new_name);

// One entry of a folder.
struct TFolderEntry {
  std::string name;               // the entry's own name, without the folder
  int64_t size = 0;               // in bytes
  TDateTime last_write_time = 0;  // local time, to the second
  bool is_directory = false;
};

// Fills `entries` with every entry of `folder`, "." and ".." included, in the
// order the system returns them; an entry that vanishes while it is read is left
// out. Returns false, with `entries` empty, when the folder cannot be read.
bool ListFolder(const std::string& folder, std::vector<TFolderEntry>& entries);

#endif  // QNT_PLATFORM_FILE_SYSTEM_H_
