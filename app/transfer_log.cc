#include "app/transfer_log.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "ftp/transfer_record.h"
#include "platform/exceptions.h"
#include "platform/text.h"

namespace {

// A field that a blank or a line break would split.
std::string Field(const std::string& text) {
  if (text.empty()) return "_";
  std::string field = text;
  for (char& c : field) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte <= 32 || byte == 127) c = '_';
  }
  return field;
}

}  // namespace

TTransferLog::TTransferLog(const std::string& file_name)
    : file_(file_name, TFileMode::fmAppend, TShareMode::fmShareDenyNone) {}

void TTransferLog::Append(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string text = (cut_ ? "\n" : "") + line + "\n";
  try {
    file_.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
    cut_ = false;
  } catch (const EStreamError& error) {
    cut_ = true;
    std::fprintf(stderr, "Transfer log line lost (%s): %s\n", error.what(), line.c_str());
    std::fflush(stderr);
  }
}

std::string TransferLogLine(const TQnTransferRecord& record, const std::string& file_name,
                            TDateTime end_time) {
  int year, month, day, hour, minute, second, millisecond;
  DecodeDateTime(end_time, year, month, day, hour, minute, second, millisecond);
  // The time as ctime(3) writes it: the day of the month padded with a blank.
  const std::string time = FormatDateTime("ddd mmm ", end_time) + StrFormat("%2d", day) +
                           FormatDateTime(" hh:nn:ss yyyy", end_time);
  // Analysers divide by the seconds: a transfer takes at least one.
  const long seconds = std::max(1L, std::lround(record.seconds));
  // The receipt's digest is a field beyond the last one, which readers of the
  // format ignore.
  const std::string receipt = record.sha256.empty() ? "" : " sha256:" + record.sha256;
  return StrFormat("%s %ld %s %lld %s %c _ %c %c %s ftp 0 * %c%s", time.c_str(), seconds,
                   Field(record.client_ip).c_str(), static_cast<long long>(record.bytes),
                   Field(file_name).c_str(), record.type == ttImage ? 'b' : 'a',
                   record.direction == tdSend ? 'o' : 'i',
                   record.login_kind == lkAnonymous ? 'a' : 'r', Field(record.user_name).c_str(),
                   record.completed ? 'c' : 'i', receipt.c_str());
}
