// The server's OnTransferEnd event: one record per file transfer that ends,
// finished or failed, before its outcome reply.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "ftp/transfer_record.h"
#include "net/tcp_client.h"
#include "platform/exceptions.h"
#include "tests/ftp/ftp_test_support.h"

namespace {

constexpr const char* kOpening = "150 File status okay; about to open data connection.\r\n";
constexpr const char* kClosing = "226 Closing data connection.\r\n";
constexpr const char* kAbnormal = "426 Data connection closed abnormally.\r\n";

class TransferEndTest : public FtpServerTest {
 protected:
  TransferEndTest() {
    server_.OnListDirectory = [](TQnFTPServerThread&, const std::string&, TQnFTPListItems& items) {
      items.Add().EntryName = "f";
    };
    server_.OnTransferEnd = [this](const TQnTransferRecord& record) {
      std::lock_guard<std::mutex> lock(mutex_);
      records_.push_back(record);
    };
  }

  // Returns a copy made under the lock, so a test can go through the records without holding up
  // the handler.
  std::vector<TQnTransferRecord> Records() {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }

  std::mutex mutex_;
  std::vector<TQnTransferRecord> records_;  // guarded by mutex_
};

TEST_F(TransferEndTest, RecordsEachFileTransferBeforeItsReply) {
  std::string bytes;
  for (int i = 0; i < 250; ++i) bytes += static_cast<char>(i);
  tree_.Put("/f", bytes);
  std::unique_ptr<FtpControl> control = LoggedIn();

  ASSERT_EQ(control->Command("TYPE I").substr(0, 3), "200");
  ASSERT_EQ(control->Command("REST 100").substr(0, 3), "350");
  EXPECT_EQ(RetrieveFrom(*control, Pasv(*control), "f").size(), 150u);
  ASSERT_EQ(Records().size(), 1u);  // already there when the reply is

  ASSERT_EQ(control->Command("TYPE A").substr(0, 3), "200");
  ActiveListener listener;
  ASSERT_EQ(control->Command("PORT " + listener.PortArgument()).substr(0, 3), "200");
  ASSERT_EQ(control->Command("STOR sub/g"), kOpening);
  listener.AcceptAndSend(std::string(70000, 'x'));
  ASSERT_EQ(control->ReadReply(), kClosing);

  // a listing is no file transfer
  ASSERT_EQ(control->Command("LIST"), "125 File status okay; about to open data connection.\r\n");
  listener.AcceptAndRead();
  ASSERT_EQ(control->ReadReply(), kClosing);

  const std::vector<TQnTransferRecord> records = Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].file_name, "/f");
  EXPECT_EQ(records[0].direction, tdSend);
  EXPECT_EQ(records[0].type, ttImage);
  EXPECT_EQ(records[0].bytes, 150);  // what went over the connection, not the file's size
  EXPECT_TRUE(records[0].completed);
  EXPECT_EQ(records[0].client_ip, "127.0.0.1");
  EXPECT_EQ(records[0].user_name, "user");
  EXPECT_EQ(records[0].login_kind, lkNamed);
  EXPECT_GE(records[0].seconds, 0.0);
  EXPECT_EQ(records[1].file_name, "/sub/g");
  EXPECT_EQ(records[1].direction, tdReceive);
  EXPECT_EQ(records[1].type, ttAscii);
  EXPECT_EQ(records[1].bytes, 70000);
  EXPECT_TRUE(records[1].completed);
}

TEST_F(TransferEndTest, FailedTransfersAreRecordedWithWhatMoved) {
  tree_.Put("/f", "0123456789");
  std::unique_ptr<FtpControl> control = LoggedIn();

  // Aborted after the client has read some of it.
  std::unique_ptr<TQnTCPClient> data = StartEndlessDownload(*control);
  // The sends go in blocks of a megabyte, and one that fails counts nothing:
  // after 3 MiB read, at least 2 MiB were sent whole.
  std::string first(3 << 20, '\0');
  data->ReadBytes(first.data(), static_cast<int>(first.size()));
  EXPECT_EQ(control->Command("ABOR"), kAbnormal);
  EXPECT_EQ(control->ReadReply(), kClosing);
  data->CloseConnection();

  // One download over an active channel, then one that cannot connect: the
  // second one's count is its own.
  {
    ActiveListener listener;
    ASSERT_EQ(control->Command("PORT " + listener.PortArgument()).substr(0, 3), "200");
    ASSERT_EQ(control->Command("RETR f"), kOpening);
    EXPECT_EQ(listener.AcceptAndRead(), "0123456789");
    ASSERT_EQ(control->ReadReply(), kClosing);
  }
  ASSERT_EQ(control->Command("RETR f"), kOpening);
  EXPECT_EQ(control->ReadReply(), kAbnormal);

  const std::vector<TQnTransferRecord> records = Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].file_name, "/endless");
  EXPECT_FALSE(records[0].completed);
  EXPECT_GE(records[0].bytes, 2 << 20);
  EXPECT_TRUE(records[1].completed);
  EXPECT_EQ(records[1].bytes, 10);
  EXPECT_FALSE(records[2].completed);
  EXPECT_EQ(records[2].bytes, 0);
}

TEST_F(TransferEndTest, AHandlerThatFailsIsReportedAndTheClientStillGetsItsReply) {
  std::vector<std::string> errors;
  std::mutex errors_mutex;
  server_.OnTransferEnd = [](const TQnTransferRecord&) {
    throw EWriteError("Stream write error: No space left on device");
  };
  server_.OnDataChannelError = [&](const std::string& caption, const std::string& text) {
    std::lock_guard<std::mutex> lock(errors_mutex);
    errors.push_back(caption + ": " + text);
  };
  tree_.Put("/f", "abc");
  std::unique_ptr<FtpControl> control = LoggedIn();
  EXPECT_EQ(RetrieveFrom(*control, Pasv(*control), "f"), "abc");
  EXPECT_EQ(control->Command("NOOP").substr(0, 3), "200");
  std::lock_guard<std::mutex> lock(errors_mutex);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("No space left on device"), std::string::npos) << errors[0];
}

}  // namespace
