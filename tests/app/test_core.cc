/*
 * Records what the core logs, asks of its view and replies to clients, for tests to inspect; log
 * lines and replies are guarded by a mutex and handed out as copies.
 */
#include "tests/app/test_core.h"

#include "net/rfc_reply.h"

void TMemoryLog::AppendLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.push_back(line);
}

std::vector<std::string> TMemoryLog::Lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

bool TRecordingView::ExecuteSaveDialog(std::string& file_name) {
  // Counted before the answer is chosen, so cancelled dialogs count too.
  ++dialogs;
  if (cancel) return false;
  file_name = chosen_file;
  return true;
}

std::vector<std::string> TTestCore::Replies() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return replies_;
}

void TTestCore::SendReply(TQnFTPServerThread&, const TQnRFCReply& reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  replies_.push_back(reply.WireText());
}
