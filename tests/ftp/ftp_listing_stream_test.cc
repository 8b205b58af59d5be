/*
 * Checks listings whose entries the server draws one at a time from a source, instead of from a
 * filled collection. UseSource installs a handler that records the path and hands back a
 * CountingSource, and that source advances the fixture's given_ counter. The tests watch the
 * counter to tell how far the server has read while the client holds back, when MLST finds its
 * entry, and when the source raises halfway. Each listing starts where given_ stands, so a test
 * that runs several has to set it first.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "ftp/ftp_list_source.h"
#include "tests/ftp/ftp_test_support.h"

namespace {

constexpr const char* kListOpening = "125 File status okay; about to open data connection.\r\n";
constexpr const char* kMachineOpening = "150 File status okay; about to open data connection.\r\n";
constexpr const char* kClosing = "226 Closing data connection.\r\n";
constexpr const char* kAbnormal = "426 Data connection closed abnormally.\r\n";

// Hands out `count` files named "<prefix><n>", counting what it gave; raises
// after `fail_after` entries when that is not negative.
class CountingSource : public TQnFTPListSource {
 public:
  // The counter is taken by reference: it belongs to the fixture, outlives the source and can
  // start above zero. With fail_after at -1 the comparison in Next never matches, as the counter
  // does not go below zero.
  CountingSource(int count, std::string prefix, std::atomic<int>& given, int fail_after = -1)
      : count_(count), prefix_(std::move(prefix)), given_(given), fail_after_(fail_after) {}

  bool Next(TQnFTPListItem& entry) override {
    // The counter is both the position and the progress the test sees. Loading and storing
    // separately is enough while one source at a time uses it.
    const int n = given_.load();
    if (n == fail_after_) throw std::runtime_error("the folder went away");
    if (n >= count_) return false;
    entry.EntryName = prefix_ + std::to_string(n);
    entry.EntrySize = n;
    given_.store(n + 1);
    return true;
  }

 private:
  int count_;
  std::string prefix_;
  std::atomic<int>& given_;
  int fail_after_;
};

class StreamedListingTest : public FtpServerTest {
 protected:
  // Lists through OnOpenDirectoryListing with a source of `count` entries.
  void UseSource(int count, const std::string& prefix, int fail_after = -1) {
    server_.OnOpenDirectoryListing = [=, this](TQnFTPServerThread&, const std::string& path,
                                               std::unique_ptr<TQnFTPListSource>& source) {
      tree_.Record("open " + path);
      if (count >= 0) source = std::make_unique<CountingSource>(count, prefix, given_, fail_after);
    };
  }

  // Atomic because the test polls it while the server is calling Next.
  std::atomic<int> given_{0};
};

TEST_F(StreamedListingTest, LinesAreMadeWhileTheClientReadsThem) {
  // Far more than the sockets' buffers take in: a client that reads nothing
  // holds the listing back, for the machine listing as for LIST.
  constexpr int kEntries = 200000;
  UseSource(kEntries, std::string(120, 'n'));
  server_.SetExtensions(true);
  std::unique_ptr<FtpControl> control = LoggedIn();
  struct Case {
    const char* command;
    const char* opening;
  };
  const Case kCases[] = {{"LIST", kListOpening}, {"MLSD", kMachineOpening}};
  for (const Case& c : kCases) {
    given_ = 0;
    // The data connection is opened by hand rather than through ReadDataFrom, so that the test can
    // put off reading while the server sends.
    const int port = PassivePort(control->Command("PASV"));
    TQnTCPClient data;
    data.SetHost("127.0.0.1");
    data.SetPort(port);
    data.SetReadTimeout(kWaitMs);
    data.OpenConnection();
    EXPECT_EQ(control->Command(c.command), c.opening);
    // Without this wait, a listing that has not begun would read 0 twice below and pass for one
    // that is held back.
    ASSERT_TRUE(WaitUntil([this] { return given_.load() > 0; })) << c.command;
    // The buffers fill and the source is asked for no more.
    int seen = -1;
    // Ends once two readings 100 ms apart agree, or after 100 rounds, about ten seconds. As seen
    // starts at -1, the first round always sleeps.
    for (int i = 0; i < 100 && given_.load() != seen; ++i) {
      seen = given_.load();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_LT(given_.load(), kEntries) << c.command;

    // Reading is what lets the server go on, so only after this can the counter reach the full
    // number.
    const std::string listing = data.ReadUntilClosed();
    EXPECT_EQ(given_.load(), kEntries) << c.command;
    size_t lines = 0;
    for (size_t at = listing.find("\r\n"); at != std::string::npos;
         at = listing.find("\r\n", at + 2)) {
      ++lines;
    }
    EXPECT_EQ(lines, static_cast<size_t>(kEntries)) << c.command;
    EXPECT_EQ(control->ReadReply(), kClosing) << c.command;
  }
  EXPECT_TRUE(tree_.Logged("open /"));
}

TEST_F(StreamedListingTest, StatLinesAreMadeWhileTheClientReadsThem) {
  constexpr int kEntries = 200000;
  UseSource(kEntries, std::string(120, 's'));
  std::unique_ptr<FtpControl> control = LoggedIn();
  // Send leaves the reply unread. Command would read it to its end, and nothing would hold the
  // listing back.
  control->Send("STAT");
  ASSERT_TRUE(WaitUntil([this] { return given_.load() > 0; }));
  // The control connection's buffers fill and the source is asked for no more.
  int seen = -1;
  for (int i = 0; i < 100 && given_.load() != seen; ++i) {
    seen = given_.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_LT(given_.load(), kEntries);

  const std::string reply = control->ReadReply();
  EXPECT_EQ(given_.load(), kEntries);
  EXPECT_TRUE(reply.starts_with("211-File status okay; about to open data connection.\r\n"));
  EXPECT_TRUE(reply.ends_with("211 End of Status\r\n"));
  size_t lines = 0;
  for (size_t at = reply.find("\r\n"); at != std::string::npos; at = reply.find("\r\n", at + 2)) {
    ++lines;
  }
  // The two extra lines are the opening 211- line and the closing 211 line.
  EXPECT_EQ(lines, static_cast<size_t>(kEntries) + 2);
  EXPECT_EQ(control->Command("NOOP"), "200 NOOP Command successful.\r\n");
  EXPECT_TRUE(tree_.Logged("open /"));
}

TEST_F(StreamedListingTest, MlstReadsTheFolderOnlyUpToItsEntry) {
  UseSource(200000, "f");
  server_.SetExtensions(true);
  std::unique_ptr<FtpControl> control = LoggedIn();
  EXPECT_EQ(control->Command("OPTS MLST type;size;"), "200 MLST OPTS type;size;\r\n");
  EXPECT_EQ(control->Command("MLST /pub/f5"),
            "250-Listing /pub/f5\r\n type=file;size=5; /pub/f5\r\n250 End\r\n");
  // Entries f0 to f5 make six, so the source is not asked again once the name matches.
  EXPECT_EQ(given_.load(), 6);
  EXPECT_TRUE(tree_.Logged("open /pub/"));
  // Starting near the end leaves ten entries, 199990 to 199999, to be read before the missing name
  // is reported.
  given_ = 199990;
  EXPECT_EQ(control->Command("MLST ghost"), "550 /ghost: No such file or directory.\r\n");
  EXPECT_EQ(given_.load(), 200000);
}

TEST_F(StreamedListingTest, NamesAndEmptyFoldersAsFromTheWholeListing) {
  struct Case {
    int entries;  // -1: the handler hands back no source
    const char* command;
    const char* want;
  };
  const Case kCases[] = {
      {2, "NLST sub", "f0\r\nf1\r\n"},
      {0, "LIST", ""},
      {-1, "LIST", ""},
      // The facts the session chose, as the whole machine listing has them.
      {3, "MLSD sub", "type=file;size=0; f0\r\ntype=file;size=1; f1\r\ntype=file;size=2; f2\r\n"},
      {-1, "MLSD", ""},
  };
  server_.SetExtensions(true);
  std::unique_ptr<FtpControl> control;
  for (const Case& c : kCases) {
    given_ = 0;
    UseSource(c.entries, "f");
    // One session serves all the cases, so the facts chosen here once with OPTS hold for each MLSD
    // that follows.
    if (!control) {
      control = LoggedIn();
      EXPECT_EQ(control->Command("OPTS MLST type;size;"), "200 MLST OPTS type;size;\r\n");
    }
    const int port = PassivePort(control->Command("PASV"));
    const bool machine = std::string(c.command).starts_with("MLSD");
    EXPECT_EQ(control->Command(c.command), machine ? kMachineOpening : kListOpening) << c.command;
    EXPECT_EQ(ReadDataFrom(port), c.want) << c.command << " " << c.entries;
    EXPECT_EQ(control->ReadReply(), kClosing) << c.command;
  }
  EXPECT_TRUE(tree_.Logged("open /sub/"));
}

TEST_F(StreamedListingTest, ASourceThatFailsMidwayFailsTheTransfer) {
  // Small enough to be read ahead at once, and large enough to go on afterwards.
  for (const int entries : {20, 5000}) {
    given_ = 0;
    // The source raises after 10 entries in the first round and after 2500 in the second.
    UseSource(entries, std::string(60, 'x'), entries / 2);
    std::unique_ptr<FtpControl> control = LoggedIn();
    const int port = PassivePort(control->Command("PASV"));
    EXPECT_EQ(control->Command("LIST"), kListOpening);
    // How much arrives before the failure is not checked. The opening reply has already gone out,
    // so the failure can only show in the final reply, and NOOP then shows that the session lives
    // on.
    ReadDataFrom(port);
    EXPECT_EQ(control->ReadReply(), kAbnormal) << entries;
    EXPECT_EQ(control->Command("NOOP"), "200 NOOP Command successful.\r\n");
  }
}

}  // namespace
