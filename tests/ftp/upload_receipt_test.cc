// UploadReceipt: each upload is digested as it arrives, and a complete one
// answers with its size and SHA-256.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ftp/transfer_record.h"
#include "platform/digest.h"
#include "tests/ftp/ftp_test_support.h"

namespace {

constexpr const char* kOpening = "150 File status okay; about to open data connection.\r\n";

// Builds the expected reply with a digest of its own, so the server's size and hash are checked
// against a separate computation over the same bytes.
std::string Receipt(const std::string& bytes) {
  TDigest digest(TDigestAlgorithm::kSha256);
  digest.Update(bytes.data(), bytes.size());
  return "226 Transfer complete: " + std::to_string(bytes.size()) + " bytes, SHA-256 " +
         digest.HexValue() + "\r\n";
}

class UploadReceiptTest : public FtpServerTest {
 protected:
  UploadReceiptTest() { server_.SetUploadReceipt(true); }

  // Must be called before the transfers whose records a test wants. The handler takes the lock
  // because it shares records_ with the test's thread.
  void RecordTransfers() {
    server_.OnTransferEnd = [this](const TQnTransferRecord& record) {
      std::lock_guard<std::mutex> lock(mutex_);
      records_.push_back(record);
    };
  }
  // Returns a copy made under the lock, so the caller can go through it while further records
  // arrive.
  std::vector<TQnTransferRecord> Records() {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }
  // An upload over a passive channel; the reply that ends it.
  std::string Upload(FtpControl& control, const std::string& line, const std::string& bytes) {
    // The order matters: PASV supplies the port, the 150 must be read before any data is sent, and
    // the receipt is the next reply on the control connection after the data.
    const int port = PassivePort(control.Command("PASV"));
    EXPECT_EQ(control.Command(line), kOpening) << line;
    SendDataTo(port, bytes);
    return control.ReadReply();
  }

  std::mutex mutex_;
  std::vector<TQnTransferRecord> records_;  // guarded by mutex_
};

TEST_F(UploadReceiptTest, ACompleteUploadIsAnsweredWithItsSizeAndDigest) {
  std::unique_ptr<FtpControl> control = LoggedIn();
  // Image type transfers bytes unconverted, so the stored file and the digest can be compared with
  // exactly what was sent.
  ASSERT_EQ(control->Command("TYPE I").substr(0, 3), "200");
  const std::string bytes = AllByteValues() + std::string(3 << 20, 'q');  // many receives
  EXPECT_EQ(Upload(*control, "STOR big", bytes), Receipt(bytes));
  EXPECT_EQ(tree_.Get("/big"), bytes);
  // An upload of no bytes is still complete and gets a receipt, with size 0 and the digest of
  // empty input.
  EXPECT_EQ(Upload(*control, "STOR empty", ""), Receipt(""));
  // Downloads keep their reply.
  const int port = PassivePort(control->Command("PASV"));
  ASSERT_EQ(control->Command("RETR empty"), kOpening);
  EXPECT_EQ(ReadDataFrom(port), "");
  EXPECT_EQ(control->ReadReply(), "226 Closing data connection.\r\n");
}

TEST_F(UploadReceiptTest, TheReceiptCoversWhatThisUploadBroughtAndReachesTheRecord) {
  RecordTransfers();
  tree_.Put("/f", "abc");
  std::unique_ptr<FtpControl> control = LoggedIn();
  // The receipt covers the 4 bytes sent, not the 7 bytes the file holds afterwards.
  EXPECT_EQ(Upload(*control, "APPE f", "defg"), Receipt("defg"));
  EXPECT_EQ(tree_.Get("/f"), "abcdefg");
  // An upload that never gets its connection fails, and the next one's
  // receipt is its own.
  {
    // The listener is gone at the end of this block, but the server keeps the address from PORT.
    // The next STOR is therefore answered 150 and then fails to connect.
    ActiveListener gone;
    ASSERT_EQ(control->Command("PORT " + gone.PortArgument()).substr(0, 3), "200");
  }
  ASSERT_EQ(control->Command("STOR g"), kOpening);
  EXPECT_EQ(control->ReadReply(), "426 Data connection closed abnormally.\r\n");
  EXPECT_EQ(Upload(*control, "STOR h", "xyz"), Receipt("xyz"));

  const std::vector<TQnTransferRecord> records = Records();
  // One record for each of APPE f, STOR g and STOR h, in that order; the failed upload is recorded
  // too.
  ASSERT_EQ(records.size(), 3u);
  TDigest defg(TDigestAlgorithm::kSha256);
  defg.Update("defg", 4);
  EXPECT_EQ(records[0].sha256, defg.HexValue());
  EXPECT_TRUE(records[0].completed);
  EXPECT_FALSE(records[1].completed);
  EXPECT_EQ(records[1].sha256,  // of the nothing it stored
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(records[2].bytes, 3);
}

}  // namespace
