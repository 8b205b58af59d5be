/*
 * Records one client's dialogue as time-stamped lines, in a file and through an optional callback.
 * Commands are masked first and replies are split into their wire lines; both then go through
 * Write, which formats before taking the lock. A null file_ marks the trace as ended, so later
 * calls do nothing.
 */
#include "app/session_trace.h"

#include <cerrno>
#include <cstring>

#include "net/rfc_reply.h"
#include "platform/date_time.h"
#include "platform/exceptions.h"
#include "platform/text.h"

std::string MaskedCommandLine(const std::string& line) {
  // Telnet IAC sequences (bytes 0xF0 and up) may come before a command.
  size_t start = 0;
  while (start < line.size() && static_cast<unsigned char>(line[start]) >= 0xF0) ++start;
  // The fifth character must be a blank or absent, so "pass abc" becomes "pass ****" while "PASSX"
  // stays as it is.
  if (line.size() - start >= 4 && SameText(line.substr(start, 4), "PASS") &&
      (line.size() - start == 4 || line[start + 4] == ' ')) {
    return line.substr(0, start + 4) + " ****";
  }
  return line;
}

TSessionTrace::TSessionTrace(const std::string& file_name,
                             std::function<void(const std::string&)> pane)
    : file_name_(file_name), pane_(std::move(pane)) {
  file_ = std::fopen(file_name.c_str(), "w");
  if (file_ == nullptr) {
    throw EFCreateError(
        StrFormat("Cannot create file \"%s\". %s", file_name.c_str(), std::strerror(errno)));
  }
}

TSessionTrace::~TSessionTrace() { SessionEnded(); }

void TSessionTrace::LineRead(const std::string& line) { Write(">", MaskedCommandLine(line)); }

void TSessionTrace::ReplyWritten(const TQnRFCReply& reply) {
  std::string text = reply.WireText();
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) end = text.size();
    Write("<", text.substr(start, end - start));
    // Steps over the CRLF; after a last line without one, start passes the end and the loop stops.
    start = end + 2;
  }
}

void TSessionTrace::SessionEnded() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_ == nullptr) return;
  const std::string line = FormatDateTime("hh:nn:ss.zzz", Now()) + " trace ended";
  std::fprintf(file_, "%s\n", line.c_str());
  std::fclose(file_);
  // Makes a second call, such as the destructor's, return early instead of closing the file twice.
  file_ = nullptr;
  if (pane_) pane_(line);
}

void TSessionTrace::Write(const char* direction, const std::string& text) {
  std::string line = FormatDateTime("hh:nn:ss.zzz", Now()) + " " + direction + " ";
  // Control characters from the client would break the line apart.
  for (char c : text) line += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_ == nullptr) return;
  std::fprintf(file_, "%s\n", line.c_str());
  // Flushed per line so the file can be followed while the session runs. The pane is called with
  // the lock held, which keeps its lines in file order but means it must not call back into the
  // trace.
  std::fflush(file_);
  if (pane_) pane_(line);
}
