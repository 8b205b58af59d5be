#ifndef QNT_PLATFORM_UPLOAD_LEFTOVERS_H_
#define QNT_PLATFORM_UPLOAD_LEFTOVERS_H_

#include <cstdint>
#include <functional>
#include <string>

// What RemoveUploadLeftovers did.
struct TUploadLeftovers {
  int64_t removed = 0;   // files removed
  bool complete = true;  // false: the walk stopped at its bound
};

// Removes, in the folder `root_path` and the folders beneath it, every regular
// file whose name is one of the hidden temporary names (IsHiddenName): what
// uploads left behind when the process ended before they did. Folders are
// entered without following symbolic links, at most `max_depth` deep, and at
// most `max_entries` entries are looked at in all. `removed` is told the path
// of each removed file relative to `root_path`. A folder that cannot be read is
// passed over. Call at start-up, before any upload runs.
TUploadLeftovers RemoveUploadLeftovers(const std::string& root_path, int64_t max_entries,
                                       int max_depth,
                                       const std::function<void(const std::string&)>& removed);

#endif  // QNT_PLATFORM_UPLOAD_LEFTOVERS_H_
