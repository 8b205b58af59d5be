// The end of an upload as its stream hears of it: EndWriting, told whether the
// upload is complete, before the outcome reply, which a stream that cannot put
// the upload in place turns into a failure.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "ftp/transfer_record.h"
#include "platform/exceptions.h"
#include "platform/memory_stream.h"
#include "tests/ftp/ftp_test_support.h"

namespace {

constexpr const char* kOpening = "150 File status okay; about to open data connection.\r\n";
constexpr const char* kClosing = "226 Closing data connection.\r\n";
constexpr const char* kAbnormal = "426 Data connection closed abnormally.\r\n";
constexpr const char* kLocalError = "451 Requested action aborted: local error in processing.\r\n";

// Logs "end <complete>" when told the end, and fails to put the upload in
// place when asked to.
class EndingStream : public TMemoryStream {
 public:
  EndingStream(FakeTree& tree, bool fails) : tree_(tree), fails_(fails) {}
  void EndWriting(bool complete) override {
    tree_.Record(complete ? "end complete" : "end failed");
    if (fails_) throw EWriteError("Cannot put file \"f\" in place. No space left on device");
  }

 private:
  FakeTree& tree_;
  bool fails_;
};

class UploadEndTest : public FtpServerTest {
 protected:
  UploadEndTest() {
    server_.OnStoreFile = [this](TQnFTPServerThread&, const std::string&, bool,
                                 std::unique_ptr<TStream>& stream) {
      stream = std::make_unique<EndingStream>(tree_, fails_);
    };
    server_.OnTransferEnd = [this](const TQnTransferRecord& record) {
      tree_.Record(record.completed ? "record complete" : "record failed");
    };
  }

  bool fails_ = false;
};

TEST_F(UploadEndTest, TheStreamHearsTheOutcomeBeforeTheClientDoes) {
  struct Case {
    bool fails;
    bool aborted;
    const char* reply;
    std::vector<std::string> log;
  };
  const Case kCases[] = {
      {false, false, kClosing, {"end complete", "record complete"}},
      {false, true, kAbnormal, {"end failed", "record failed"}},
      // A 226 would tell the client that a file is there which is not.
      {true, false, kLocalError, {"end complete", "record failed"}},
      {true, true, kAbnormal, {"end failed", "record failed"}},
  };
  std::unique_ptr<FtpControl> control = LoggedIn();
  for (const Case& c : kCases) {
    fails_ = c.fails;
    tree_.ClearLog();
    const int port = PassivePort(control->Command("PASV"));
    ASSERT_EQ(control->Command("STOR f"), kOpening);
    TQnTCPClient data;
    data.SetHost("127.0.0.1");
    data.SetPort(port);
    data.OpenConnection();
    data.WriteText(std::string(1000, 'x'));
    if (c.aborted) {
      ASSERT_EQ(control->Command("ABOR"), kAbnormal);
      EXPECT_EQ(control->ReadReply(), kClosing);
    } else {
      data.CloseConnection();
      EXPECT_EQ(control->ReadReply(), c.reply) << c.fails;
    }
    EXPECT_EQ(tree_.Log(), c.log) << c.fails << c.aborted;  // all of it before the reply
    data.CloseConnection();
  }
}

}  // namespace
