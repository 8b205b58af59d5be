// [Server] AtomicUploads: how the application core turns atomic uploads on.

#include "app/qnt_ftp_server_main.h"
#include "platform/exceptions.h"
#include "platform/text.h"
#include "platform/upload_leftovers.h"

namespace {

// The start-up looks at this many entries beneath the root, so many folders
// deep, for leftovers: a huge tree must not hold the start-up for long.
constexpr int64_t kMaxLeftoverEntries = 100000;
constexpr int kMaxLeftoverDepth = 32;

}  // namespace

void TfmQNTFTPServer::UseAtomicUploads(int mode) {
  if (mode != 1 && mode != 2) {
    throw TPlatformError(StrFormat("[Server] AtomicUploads must be 0, 1 or 2 (%d)", mode));
  }
  // A temporary file of a run that ended early is nobody's: no upload of this
  // run can have made it yet.
  const TUploadLeftovers leftovers = RemoveUploadLeftovers(
      root_folder_->RootPath(), kMaxLeftoverEntries, kMaxLeftoverDepth,
      [this](const std::string& path) {
        AddLogLine(StrFormat("Removed leftover upload file \"%s\"",
                             (server_root_ + path).c_str()));
      });
  if (!leftovers.complete) {
    AddLogLine(StrFormat("Leftover upload files: looked at the first %lld entries, %d folders deep",
                         static_cast<long long>(kMaxLeftoverEntries), kMaxLeftoverDepth));
  }
  root_folder_->SetUploads(mode == 1 ? TRootUploads::kAtomic : TRootUploads::kAtomicKeepNew);
}
