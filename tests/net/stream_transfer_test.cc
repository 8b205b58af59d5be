/*
 * Runs SendStream, SendFile and ReceiveStream of a TQnTCPConnection over loopback and checks the
 * bytes, the stream positions and the reported work. The connection is the accepted end; the raw
 * peer plays the other side, on a second thread where the data could outgrow the socket buffers.
 * Where the path taken matters, a ScopedFaultStack counts kernel file transfers and plain sends,
 * or makes them fail. It must be created before the LoopbackPair, because it only affects
 * components created while it lives.
 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/tcp_connection.h"
#include "platform/exceptions.h"
#include "platform/file_stream.h"
#include "platform/memory_stream.h"
#include "tests/net/fault_stack.h"
#include "tests/net/loopback.h"

namespace {

// A memory stream that delivers at most `limit` bytes per read and records the
// size of every read.
class TricklingStream : public TMemoryStream {
 public:
  TricklingStream(std::string_view content, int64_t limit) : TMemoryStream(content), limit_(limit) {}
  int64_t Read(void* buffer, int64_t count) override {
    // Records what the caller asked for, before the limit cuts it, so the list shows the caller's
    // chunk size and not what was delivered.
    reads.push_back(count);
    return TMemoryStream::Read(buffer, std::min(count, limit_));
  }
  std::vector<int64_t> reads;

 private:
  int64_t limit_;
};

// Collects the work events of one component. The handlers capture this object, so it has to stay
// in place for as long as the component may report work. The total is overwritten, not summed,
// because OnWork passes a running count.
struct WorkRecord {
  std::vector<std::string> events;
  int64_t total = 0;
  void Attach(TQnComponent& component) {
    component.OnWorkBegin = [this](TQnComponent*, TWorkMode, int64_t maximum) {
      events.push_back("begin " + std::to_string(maximum));
    };
    component.OnWork = [this](TQnComponent*, TWorkMode, int64_t count) { total = count; };
    component.OnWorkEnd = [this](TQnComponent*, TWorkMode) { events.push_back("end"); };
  }
};

// Repeats the alphabet, so a chunk that is lost, doubled or shifted shows up unless the offset is
// a multiple of 26.
std::string Pattern(size_t size) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

// Listeners can rely on a begin and an end even when there is nothing to send.
TEST(SendStreamTest, EmptyStreamStillOpensAndClosesTheSpan) {
  LoopbackPair pair;
  WorkRecord work;
  work.Attach(pair.Connection());
  TMemoryStream empty;
  pair.Connection().SendStream(empty);
  EXPECT_EQ(work.events, (std::vector<std::string>{"begin 0", "end"}));
}

// With 215 bytes and a start at position 5, 210 remain, which a send buffer of 100 splits into
// reads of 100, 100 and 10. The stream's own limit of 1000 never cuts in here.
TEST(SendStreamTest, SendsInChunksFromThePositionAndReportsTheTotal) {
  LoopbackPair pair;
  TQnTCPConnection& connection = pair.Connection();
  connection.SetSendBufferSize(100);
  WorkRecord work;
  work.Attach(connection);
  const std::string content = Pattern(215);
  TricklingStream stream(content, 1000);
  stream.SetPosition(5);
  connection.SendStream(stream, false);
  EXPECT_EQ(pair.PeerReceive(210), content.substr(5));
  EXPECT_EQ(stream.reads, (std::vector<int64_t>{100, 100, 10}));
  EXPECT_EQ(work.events, (std::vector<std::string>{"begin 210", "end"}));
  EXPECT_EQ(work.total, 210);
}

// The stream hands out 7 bytes at most, so 20 bytes take reads that deliver 7, 7 and 6. The prefix
// is four bytes, high byte first (0x14 = 20), which makes 24 bytes for the peer. The stream must
// stop at 20 and not run on to its end at 50.
TEST(SendStreamTest, ShortReadsAreCompletedAndTheSizePrefixComesFirst) {
  LoopbackPair pair;
  const std::string content = Pattern(50);
  TricklingStream stream(content, 7);
  pair.Connection().SendStream(stream, true, true, 20);
  EXPECT_EQ(pair.PeerReceive(24), std::string("\x00\x00\x00\x14", 4) + content.substr(0, 20));
  EXPECT_EQ(stream.Position(), 20);
}

// Ten bytes are promised and three exist. The end event must still come although the call throws,
// or a listener would be left with an open span.
TEST(SendStreamTest, StreamEndingEarlyRaisesNoDataToRead) {
  LoopbackPair pair;
  WorkRecord work;
  work.Attach(pair.Connection());
  TMemoryStream stream("abc");
  EXPECT_THROW(pair.Connection().SendStream(stream, true, false, 10), EQnNoDataToRead);
  EXPECT_EQ(work.events, (std::vector<std::string>{"begin 10", "end"}));
}

class FileSendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random part keeps test processes that run at the same time from sharing a file.
    path_ = ::testing::TempDir() + "conn_file_send_" +
            std::to_string(std::random_device{}()) + ".bin";
    content_ = Pattern(3 * 1024 * 1024 + 17);  // several kernel send chunks
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before a test opens it.
    std::ofstream(path_, std::ios::binary) << content_;
  }
  void TearDown() override { std::remove(path_.c_str()); }
  std::string path_;
  std::string content_;
};

TEST_F(FileSendTest, FileStreamGoesThroughTheKernelFromItsPosition) {
  ScopedFaultStack faults;
  LoopbackPair pair;
  WorkRecord work;
  work.Attach(pair.Connection());
  TFileStream file(path_, TFileMode::fmOpenRead, TShareMode::fmShareDenyWrite);
  file.SetPosition(1000);
  std::string received;
  // Reads on its own thread: about 3 MiB would fill the socket buffers and block the sender if
  // nobody took the bytes.
  std::thread reader([&] { received = pair.PeerReceive(content_.size() - 1000); });
  pair.Connection().SendStream(file, false);
  reader.join();
  // Compared as a bool so that a failure does not print megabytes of data.
  EXPECT_TRUE(received == content_.substr(1000)) << "the bytes differ";
  EXPECT_GT(faults.Stack().file_sends.load(), 1);
  // The peer runs on the same counting stack but sends nothing here, so zero means that no byte
  // left through an ordinary send.
  EXPECT_EQ(faults.Stack().sends.load(), 0);
  EXPECT_EQ(work.total, static_cast<int64_t>(content_.size() - 1000));
  // The kernel call is given an explicit offset, so the connection has to leave the stream
  // position after the last byte itself.
  EXPECT_EQ(file.Position(), static_cast<int64_t>(content_.size()));
}

TEST_F(FileSendTest, ASlowReaderSeesTheProgressInStepsOfAFractionOfASecond) {
  LoopbackPair pair;
  // Small socket buffers, so that the sends wait for the reader.
  const int32_t small = 64 * 1024;
  pair.Handler().SocketBinding()->SetOption(kLevelSocket, kOptionSendBuffer, &small,
                                            sizeof(small));
  pair.Peer().SetOption(kLevelSocket, kOptionReceiveBuffer, &small, sizeof(small));
  std::vector<int64_t> steps;
  int64_t last = 0;
  // OnWork reports running totals; the difference from the last one is the size of a single step.
  pair.Connection().OnWork = [&](TQnComponent*, TWorkMode, int64_t total) {
    steps.push_back(total - last);
    last = total;
  };
  TFileStream file(path_, TFileMode::fmOpenRead, TShareMode::fmShareDenyWrite);
  std::string received;
  std::thread reader([&] {
    // At most 3.2 MB/s: 32 KiB, then 10 ms.
    while (received.size() < content_.size()) {
      // The last request is cut to what is still missing, here 17 bytes, since PeerReceive would
      // otherwise wait for bytes that never come.
      const std::string piece =
          pair.PeerReceive(std::min<size_t>(32 * 1024, content_.size() - received.size()));
      // An empty piece means the connection closed or the wait ran out; going on would loop
      // without progress.
      if (piece.empty()) break;
      received += piece;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  pair.Connection().SendStream(file);
  reader.join();
  EXPECT_TRUE(received == content_) << received.size() << " bytes of " << content_.size();
  // Must be an ASSERT: the range below starts at the second step and needs one to exist.
  ASSERT_GT(steps.size(), 1u);
  // The first send goes at the largest size; the ones after it are sized to
  // the reader's pace, not a mebibyte that would take it a third of a second.
  EXPECT_LE(*std::max_element(steps.begin() + 1, steps.end()), 512 * 1024)
      << steps.size() << " steps";
}

// Passing false must keep the file off the kernel path, although the same file sent as a stream
// would use it.
TEST_F(FileSendTest, SendFileWithoutTransmitUsesTheStreamPath) {
  ScopedFaultStack faults;
  LoopbackPair pair;
  std::string received;
  std::thread reader([&] { received = pair.PeerReceive(content_.size()); });
  EXPECT_EQ(pair.Connection().SendFile(path_, false), static_cast<int64_t>(content_.size()));
  reader.join();
  EXPECT_TRUE(received == content_) << "the bytes differ";
  EXPECT_EQ(faults.Stack().file_sends.load(), 0);
  EXPECT_THROW(
      {
        try {
          // EXPECT_THROW checks the type alone, so the message is checked in an inner handler,
          // which then rethrows for the outer check.
          pair.Connection().SendFile(path_ + ".missing");
        } catch (const EQnFileNotFound& error) {
          EXPECT_EQ(std::string(error.what()), "File \"" + path_ + ".missing\" not found");
          throw;
        }
      },
      EQnFileNotFound);
}

// The position must not move for bytes that were never sent. No reader thread is needed, as the
// injected error stops the send before any data goes out.
TEST_F(FileSendTest, FailedKernelSendDropsTheSocketAndKeepsThePosition) {
  ScopedFaultStack faults;
  LoopbackPair pair;
  faults.Stack().send_error = kSocketErrorConnectionReset;
  TFileStream file(path_, TFileMode::fmOpenRead, TShareMode::fmShareDenyWrite);
  EXPECT_THROW(pair.Connection().SendStream(file), EQnSocketError);
  EXPECT_FALSE(pair.Connection().IsConnected());
  EXPECT_EQ(file.Position(), 0);
}

TEST(ReceiveStreamTest, UntilClosedTakesBufferedAndLaterBytes) {
  LoopbackPair pair;
  TQnTCPConnection& connection = pair.Connection();
  pair.PeerSend("0123456789");
  // Probing moves arrived bytes into PendingInput. Waiting for all ten makes sure that the receive
  // starts with a filled buffer and has to join it with what comes later from the socket.
  ASSERT_TRUE(WaitFor([&] {
    connection.ProbeClosed(false);
    return connection.PendingInput().Size() == 10;
  }));
  std::thread sender([&] {
    pair.PeerSend("abcde");
    pair.PeerClose();
  });
  TMemoryStream stream;
  connection.ReceiveStream(stream, -1, true);
  sender.join();
  EXPECT_EQ(stream.DataString(), "0123456789abcde");
}

// Only 60 of the 100 bytes arrive before the close. The stream has already been cut at position 4
// by then, so "old " is left, while the 60 bytes stay in PendingInput and none reach the stream.
TEST(ReceiveStreamTest, CountedReceiveCutShortLeavesTheChunkBuffered) {
  LoopbackPair pair;
  TQnTCPConnection& connection = pair.Connection();
  WorkRecord work;
  work.Attach(connection);
  pair.PeerSend(std::string(60, 'x'));
  pair.PeerClose();
  TMemoryStream stream("old content that is longer than nothing");
  stream.SetPosition(4);
  EXPECT_THROW(connection.ReceiveStream(stream, 100), EQnConnClosedGracefully);
  EXPECT_EQ(stream.DataString(), "old ") << "the stream was not cut at its position";
  EXPECT_EQ(connection.PendingInput().Size(), 60);
  EXPECT_EQ(work.events, (std::vector<std::string>{"begin 100", "end"}));
}

// A count of zero is not the same as no count: the stream is still cut at its position, giving
// "ab", but no size prefix is read and the buffered bytes stay.
TEST(ReceiveStreamTest, CountZeroTakesNothing) {
  LoopbackPair pair;
  pair.PeerSend("keep");
  ASSERT_TRUE(WaitFor([&] {
    pair.Connection().ProbeClosed(false);
    return pair.Connection().PendingInput().Size() == 4;
  }));
  TMemoryStream stream("abcdef");
  stream.SetPosition(2);
  pair.Connection().ReceiveStream(stream, 0);
  EXPECT_EQ(stream.DataString(), "ab");
  EXPECT_EQ(pair.Connection().PendingInput().DataString(), "keep");
}

// The prefix 0x000003E8 is 1000, far more than the 64-byte receive buffer, so the content takes
// many chunks. The total leaves out the four prefix bytes. Reading up to "l" then yields "tai",
// which proves that the receive stopped right before "tail".
TEST(ReceiveStreamTest, SizePrefixAndWorkCountFromTheBuffer) {
  LoopbackPair pair;
  TQnTCPConnection& connection = pair.Connection();
  connection.SetRecvBufferSize(64);
  WorkRecord work;
  work.Attach(connection);
  const std::string content = Pattern(1000);
  std::thread sender([&] { pair.PeerSend(std::string("\x00\x00\x03\xE8", 4) + content + "tail"); });
  TMemoryStream stream;
  connection.ReceiveStream(stream);
  sender.join();
  EXPECT_TRUE(stream.DataString() == content) << "the bytes differ";
  EXPECT_EQ(work.total, 1000);
  EXPECT_EQ(connection.ReadLine("l"), "tai");
}

class FileReceiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = ::testing::TempDir() + "conn_file_receive_" +
            std::to_string(std::random_device{}()) + ".bin";
  }
  void TearDown() override { std::remove(path_.c_str()); }
  std::string FileContent() {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string path_;
};

// Every byte value, over several kernel blocks and not a multiple of any.
std::string AllByteValues(size_t size) {
  std::string text(size, '\0');
  // Since 7 is odd, i * 7 runs through all 256 values in each block of 256 bytes. Adding i / 256
  // shifts each block by one, so neighbouring blocks differ: byte 0 is 0, byte 1 is 7 and byte 256
  // is 1.
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
  return text;
}

// Four bytes already in PendingInput must land in the file ahead of those the kernel writes, and
// both count as work. The span begins with 0 because a receive until the close has no known size.
TEST_F(FileReceiveTest, UploadGoesThroughTheKernelByteExactAfterTheBufferedBytes) {
  ScopedFaultStack faults;
  LoopbackPair pair;
  TQnTCPConnection& connection = pair.Connection();
  connection.SetRecvBufferSize(1 << 20);
  WorkRecord work;
  work.Attach(connection);
  pair.PeerSend("head");
  ASSERT_TRUE(WaitFor([&] {
    connection.ProbeClosed(false);
    return connection.PendingInput().Size() == 4;
  }));
  const std::string content = AllByteValues(3 * 1024 * 1024 + 4099);
  std::thread sender([&] {
    pair.PeerSend(content);
    pair.PeerClose();
  });
  {
    // The inner block closes the exclusively opened file before FileContent opens it again.
    TFileStream file(path_, TFileMode::fmCreate, TShareMode::fmShareExclusive);
    connection.ReceiveStream(file, -1, true);
    EXPECT_EQ(file.Position(), static_cast<int64_t>(content.size() + 4));
  }
  sender.join();
  EXPECT_TRUE(FileContent() == "head" + content) << "the bytes differ";
  EXPECT_GT(faults.Stack().file_receives.load(), 1);
  EXPECT_EQ(work.total, static_cast<int64_t>(content.size() + 4));
  EXPECT_EQ(work.events, (std::vector<std::string>{"begin 0", "end"}));
}

// The old 2 MiB are longer than the upload, so a leftover tail would show. Four old bytes plus
// 1048577 new ones must make a file of exactly 1048581 bytes.
TEST_F(FileReceiveTest, LongerOldFileIsCutAtThePositionAfterTheUpload) {
  std::ofstream(path_, std::ios::binary) << std::string(2 * 1024 * 1024, 'o');
  LoopbackPair pair;
  const std::string content = AllByteValues(1024 * 1024 + 1);
  std::thread sender([&] {
    pair.PeerSend(content);
    pair.PeerClose();
  });
  {
    TFileStream file(path_, TFileMode::fmOpenWrite, TShareMode::fmShareExclusive);
    file.SetPosition(4);
    pair.Connection().ReceiveStream(file, -1, true);
  }
  sender.join();
  EXPECT_TRUE(FileContent() == "oooo" + content) << "the file was not cut after the upload";
}

TEST_F(FileReceiveTest, DropFromAnotherThreadEndsTheUploadKeepingWhatArrived) {
  LoopbackPair pair;
  TQnTCPConnection& connection = pair.Connection();
  const std::string content = AllByteValues(100000);
  // Nothing is reading yet, so the content has to be small enough for the socket buffers to hold,
  // or this call would block.
  pair.PeerSend(content);  // the peer keeps its end open
  TFileStream file(path_, TFileMode::fmCreate, TShareMode::fmShareExclusive);
  std::thread dropper([&] {
    // Drops the socket only once the whole content is in the file (or the wait gives up). With the
    // peer still open, the drop is what ends the receive, and it must count as a normal end and
    // not as an error.
    WaitFor([&] { return file.Size() == static_cast<int64_t>(content.size()); });
    connection.DropSocket();
  });
  EXPECT_NO_THROW(connection.ReceiveStream(file, -1, true));
  dropper.join();
  EXPECT_FALSE(connection.IsConnected());
  EXPECT_TRUE(FileContent() == content) << "the bytes differ";
}

TEST_F(FileReceiveTest, ReceiveFailureDropsTheSocketAndRaises) {
  ScopedFaultStack faults;
  LoopbackPair pair;
  faults.Stack().receive_error = kSocketErrorConnectionAborted;
  pair.PeerSend("x");
  TFileStream file(path_, TFileMode::fmCreate, TShareMode::fmShareExclusive);
  EXPECT_THROW(pair.Connection().ReceiveStream(file, -1, true), EQnSocketError);
  EXPECT_FALSE(pair.Connection().IsConnected());
  // One call shows that the failed receive was not tried again.
  EXPECT_EQ(faults.Stack().file_receives.load(), 1);
  EXPECT_EQ(file.Size(), 0);
}

// A stream in front of a file that takes at most `room` bytes, as a storage
// quota does: the kernel may fill what fits, and a write past it is refused.
class RoomStream : public TStream {
 public:
  RoomStream(TFileStream& file, int64_t room) : file_(file), room_(room) {}
  int64_t Read(void* buffer, int64_t count) override { return file_.Read(buffer, count); }
  int64_t Write(const void* buffer, int64_t count) override {
    // The room is a limit on the file position, not on one write. A write that does not fit is
    // refused whole, so nothing of it reaches the file.
    const int64_t fits = std::min(count, room_ - file_.Position());
    if (fits < count) throw EWriteError("no room");
    return file_.Write(buffer, fits);
  }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override { return file_.Seek(offset, origin); }
  void SetSize(int64_t size) override { file_.SetSize(size); }
  TFileStream* KernelTarget(int64_t& room) override {
    // Worked out anew on each call, so the room shrinks as the file grows and reaches 0 when it is
    // full.
    room = room_ - file_.Position();
    return &file_;
  }
  void KernelWrote() override { ++kernel_writes; }
  int kernel_writes = 0;

 private:
  TFileStream& file_;
  const int64_t room_;
};

// The kernel may fill the file up to 2097153 bytes of the 3145728 sent. After that the room is 0,
// so the next bytes have to go through Write, which throws; the odd size shows that the limit is
// kept to the byte.
TEST_F(FileReceiveTest, AStreamWithRoomTakesTheKernelsBytesUpToItAndRefusesTheNext) {
  ScopedFaultStack faults;
  LoopbackPair pair;
  const std::string content = AllByteValues(3 * 1024 * 1024);
  const int64_t room = 2 * 1024 * 1024 + 1;
  std::thread sender([&] {
    pair.PeerSend(content);
    pair.PeerClose();
  });
  {
    TFileStream file(path_, TFileMode::fmCreate, TShareMode::fmShareExclusive);
    RoomStream stream(file, room);
    EXPECT_THROW(pair.Connection().ReceiveStream(stream, -1, true), EWriteError);
    EXPECT_GT(stream.kernel_writes, 1);
  }
  sender.join();
  EXPECT_GT(faults.Stack().file_receives.load(), 1);
  EXPECT_TRUE(FileContent() == content.substr(0, room)) << "not exactly the bytes that fit";
}

}  // namespace
