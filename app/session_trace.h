#ifndef QNT_APP_SESSION_TRACE_H_
#define QNT_APP_SESSION_TRACE_H_

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

#include "net/tcp_connection.h"

// The trace of one client: each command it sends ("> ") and each reply it
// gets ("< "), with the time to the millisecond, one line each, written to a
// file and handed to the window's pane. A password is never written: PASS
// shows as "PASS ****".
//
// Threads: the session's and its data channel's threads write, the
// operator's thread may end it; every call takes the trace's own lock, and
// nothing is written once it ended.
class TSessionTrace : public TQnLineObserver {
 public:
  // Creates `file_name` (replacing it). `pane` (may be empty) gets each line
  // as it is written, on the writing thread, and must not wait. Raises
  // EFCreateError "Cannot create file "%s". %s" when the file cannot be made.
  TSessionTrace(const std::string& file_name, std::function<void(const std::string&)> pane);
  ~TSessionTrace() override;
  TSessionTrace(const TSessionTrace&) = delete;
  TSessionTrace& operator=(const TSessionTrace&) = delete;

  void LineRead(const std::string& line) override;
  void ReplyWritten(const TQnRFCReply& reply) override;
  // Writes the end line and closes the file; again: nothing.
  void SessionEnded() override;

  const std::string& FileName() const { return file_name_; }

 private:
  void Write(const char* direction, const std::string& text);

  const std::string file_name_;
  const std::function<void(const std::string&)> pane_;
  std::mutex mutex_;
  std::FILE* file_ = nullptr;  // guarded by mutex_; none once ended
};

// `line` as a trace shows it: the argument of PASS (letter case ignored,
// Telnet commands before it skipped) replaced by "****".
std::string MaskedCommandLine(const std::string& line);

#endif  // QNT_APP_SESSION_TRACE_H_
