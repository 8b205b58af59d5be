#ifndef QNT_APP_TRANSFER_LOG_H_
#define QNT_APP_TRANSFER_LOG_H_

#include <mutex>
#include <string>

#include "platform/date_time.h"
#include "platform/file_stream.h"

struct TQnTransferRecord;

// The file of [Server] TransferLog: one line per file transfer that ended,
// finished or failed, in the xferlog format that log analysers read. Lines are
// only ever appended; the file is never emptied.
//
// Threads: made on the window thread at start-up; Append runs on the threads
// that end transfers, many at once.
class TTransferLog {
 public:
  // Opens `file_name` for appending, creating it when missing. Raises
  // EFOpenError "Cannot open file "%s". %s".
  explicit TTransferLog(const std::string& file_name);
  TTransferLog(const TTransferLog&) = delete;
  TTransferLog& operator=(const TTransferLog&) = delete;

  // Appends `line` and a line end in one write. A write that fails (a full
  // disk) loses the line: it is reported on standard error, with the line, and
  // not raised; what part of it went in is ended by the next write, which
  // starts with a line end, so that no later line is glued to it. Any thread.
  void Append(const std::string& line);

 private:
  std::mutex mutex_;
  TFileStream file_;  // guarded by mutex_
  // A write failed since the last one that went in whole, perhaps part way.
  bool cut_ = false;  // guarded by mutex_
};

// The xferlog line (without its line end) of `record`, whose file is the local
// path `file_name`, ended at the local time `end_time`:
//   Mon Dec  7 09:05:03 2026 2 127.0.0.1 4096 /srv/ftp/a.txt b _ o r alice ftp 0 * c
// that is the time, whole seconds (at least 1), client address, bytes, file,
// type (a: ASCII, b: binary), "_" (no special action), direction (o: download,
// i: upload), access mode (a: anonymous, r: named account), user, service
// "ftp", authentication method 0, authenticated user "*" and completion (c:
// complete, i: incomplete), then for an upload with its receipt
// "sha256:<hex>". Blanks and control characters in the file and user name
// become "_", so that a line always has its fields.
std::string TransferLogLine(const TQnTransferRecord& record, const std::string& file_name,
                            TDateTime end_time);

#endif  // QNT_APP_TRANSFER_LOG_H_
