#include "app/transfer_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <string>

#include "ftp/transfer_record.h"
#include "platform/exceptions.h"
#include "tests/app/temp_folder.h"

namespace {

TQnTransferRecord Record(TQnTransferDirection direction, TQnTransferType type, int64_t bytes,
                         double seconds, TQnLoginKind kind, const char* user, bool completed) {
  TQnTransferRecord record;
  record.file_name = "/ignored";  // the line names the local path it is given
  record.direction = direction;
  record.type = type;
  record.bytes = bytes;
  record.seconds = seconds;
  record.client_ip = "10.0.0.5";
  record.user_name = user;
  record.login_kind = kind;
  record.completed = completed;
  return record;
}

TEST(TransferLogLineTest, WritesTheXferlogFields) {
  struct Case {
    TQnTransferRecord record;
    const char* file;
    TDateTime when;
    const char* want;
  };
  const TDateTime kMorning = EncodeDateTime(2026, 12, 7, 9, 5, 3, 0);
  // The 400 milliseconds do not appear in the line, which ends at whole seconds.
  const TDateTime kEvening = EncodeDateTime(2026, 3, 21, 23, 59, 58, 400);
  // Seconds are rounded but never fall below 1: 2.4 gives 2, 59.6 gives 60 and 0.01 gives 1. A day
  // below 10 is padded with a blank, hence the two blanks in "Dec  7". Each blank, CR or LF in a
  // name becomes one underscore, so "file\r\nfake" gives "file__fake".
  const Case kCases[] = {
      {Record(tdSend, ttImage, 4096, 2.4, lkNamed, "alice", true), "/srv/ftp/a.txt", kMorning,
       "Mon Dec  7 09:05:03 2026 2 10.0.0.5 4096 /srv/ftp/a.txt b _ o r alice ftp 0 * c"},
      // an upload cut short, in ASCII, by an anonymous user; a short transfer counts 1 s
      {Record(tdReceive, ttAscii, 17, 0.01, lkAnonymous, "ftp", false), "/srv/ftp/in", kEvening,
       "Sat Mar 21 23:59:58 2026 1 10.0.0.5 17 /srv/ftp/in a _ i a ftp ftp 0 * i"},
      {Record(tdSend, ttImage, 0, 59.6, lkNamed, "bob", false), "/srv/ftp/never", kMorning,
       "Mon Dec  7 09:05:03 2026 60 10.0.0.5 0 /srv/ftp/never b _ o r bob ftp 0 * i"},
      // blanks and line breaks from a client would split the line or start a new one
      {Record(tdReceive, ttImage, 5, 1, lkNamed, "eve x\n", true), "/srv/ftp/my file\r\nfake",
       kMorning,
       "Mon Dec  7 09:05:03 2026 1 10.0.0.5 5 /srv/ftp/my_file__fake b _ i r eve_x_ ftp 0 * c"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(TransferLogLine(c.record, c.file, c.when), c.want);
  }
}

TEST(TransferLogTest, AppendsWholeLinesAfterWhatTheFileHolds) {
  TTempFolder folder;
  const std::string file = folder / "xferlog";
  WriteFile(file, "earlier line\n");
  {
    // The scope closes the first log, so the one opened below must continue the existing file.
    TTransferLog log(file);
    log.Append("first");
    log.Append("second");
  }
  TTransferLog again(file);
  again.Append("third");
  EXPECT_EQ(ReadFile(file), "earlier line\nfirst\nsecond\nthird\n");
}

TEST(TransferLogTest, AMissingFileIsCreatedAndAnUnwritableOneFails) {
  TTempFolder folder;
  TTransferLog log(folder / "new.log");
  // The file is compared right after Append, while the log is still open, so a line must not wait
  // in a buffer.
  log.Append("x");
  EXPECT_EQ(ReadFile(folder / "new.log"), "x\n");
  EXPECT_THROW(TTransferLog(folder / "no/such/folder/x.log"), EFOpenError);
  EXPECT_THROW(TTransferLog(folder.Path().string()), EFOpenError);  // a folder
}

// Files of this process may grow to `size` bytes while it lives: a write
// beyond that is cut there and fails, as on a full disk.
class TFileSizeLimit {
 public:
  explicit TFileSizeLimit(rlim_t size) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // Past the limit the kernel sends SIGXFSZ, which would end the process.
    saved_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = size;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~TFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, saved_handler_);
  }

 private:
  rlimit saved_{};
  sighandler_t saved_handler_ = SIG_DFL;
};

// A line cut by a full disk is ended before the next one, which stays whole;
// each lost line is told once on standard error, and nothing is raised.
TEST(TransferLogTest, ALineCutByAFullDiskIsNotGluedToTheNext) {
  TTempFolder folder;
  const std::string file = folder / "xferlog";
  // Longer than what goes to standard error, whose capture file the limit
  // holds too.
  const std::string earlier = std::string(4095, 'e') + "\n";
  WriteFile(file, earlier);
  TTransferLog log(file);
  testing::internal::CaptureStderr();
  {
    const TFileSizeLimit full(earlier.size() + 5);
    EXPECT_NO_THROW(log.Append("first line"));  // "first" goes in
    EXPECT_NO_THROW(log.Append("second line"));  // nothing goes in
  }
  log.Append("third line");
  log.Append("fourth line");
  const std::string errors = testing::internal::GetCapturedStderr();
  const std::string content = ReadFile(file);
  ASSERT_EQ(content.compare(0, earlier.size(), earlier), 0);
  EXPECT_EQ(content.substr(earlier.size()), "first\nthird line\nfourth line\n");
  EXPECT_THAT(errors, testing::HasSubstr("first line\n"));
  EXPECT_THAT(errors, testing::HasSubstr("second line\n"));
  EXPECT_EQ(errors.find("first line"), errors.rfind("first line")) << errors;
  EXPECT_EQ(errors.find("third line"), std::string::npos) << errors;
}

}  // namespace
