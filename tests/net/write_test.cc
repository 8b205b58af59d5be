/*
 * Sends data through one end of a loopback connection and compares, byte for byte, what arrives at
 * the other end. The tests of send counts and failures also put a fault stack in place, which
 * counts sends, caps the size of one send or makes sends fail with a chosen error. That stack is
 * declared before the pair, so it exists before the connection does and outlives it. The last test
 * adds threads and checks that reading, writing and closing can overlap on one connection.
 */
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/connection_intercept.h"
#include "net/rfc_reply.h"
#include "net/tcp_client.h"
#include "net/tcp_connection.h"
#include "platform/exceptions.h"
#include "platform/string_list.h"
#include "tests/net/fault_stack.h"
#include "tests/net/loopback.h"

namespace {

// The empty text adds no bytes, while the empty line still adds its line end. With the flag true,
// WriteLines puts the number of lines in front as four bytes, high byte first.
TEST(WriteTest, LinesAndTextsOnTheWire) {
  LoopbackPair pair;
  TQnTCPConnection& connection = pair.Connection();
  connection.WriteText("");
  connection.WriteLine("");
  connection.WriteLine("one");
  connection.WriteLines(TStringList{"a", "", "b"});
  connection.WriteLines(TStringList{"x"}, true);
  connection.WriteInt32(-2);
  connection.WriteInt32(0x01020304, false);
  // The count is built with an explicit length of 4 because a plain literal would end at its first
  // zero byte.
  const std::string want = std::string("\r\none\r\na\r\n\r\nb\r\n") +
                           std::string("\x00\x00\x00\x01", 4) + "x\r\n" + "\xFF\xFF\xFF\xFE" +
                           "\x04\x03\x02\x01";
  EXPECT_EQ(pair.PeerReceive(want.size()), want);
}

// A line that is just "." would read as the end of the text, so it goes out as "..", while
// ".hidden" passes unchanged. An empty list still sends the closing dot line.
TEST(WriteTest, DotTerminatedLinesEscapeALoneDot) {
  LoopbackPair pair;
  pair.Connection().WriteDotTerminated(TStringList{".", ".hidden", "text"});
  pair.Connection().WriteDotTerminated(TStringList{});
  const std::string want = "..\r\n.hidden\r\ntext\r\n.\r\n.\r\n";
  EXPECT_EQ(pair.PeerReceive(want.size()), want);
}

// WriteText("") has nothing to send and returns before the dropped socket matters. WriteLine("")
// has two bytes to send and so meets the closed connection.
TEST(WriteTest, EmptyTextDoesNotCheckTheConnection) {
  LoopbackPair pair;
  pair.Connection().DropSocket();
  EXPECT_NO_THROW(pair.Connection().WriteText(""));
  EXPECT_THROW(pair.Connection().WriteLine(""), EQnConnClosedGracefully);
}

TEST(WriteTest, WriteWithoutHandlerIsNotConnected) {
  TQnStackUser user;
  TQnTCPConnection connection;
  EXPECT_THROW(connection.WriteLine("x"), EQnNotConnected);
}

TEST(SendReplyTest, SendsAWholeReplyInOneWrite) {
  ScopedFaultStack faults;
  LoopbackPair pair;
  TQnRFCReply reply;
  reply.SetNumericCode(211);
  reply.Text().Add("Features:");
  reply.Text().Add("SIZE");
  reply.Text().Add("End");
  pair.Connection().SendReply(reply);
  EXPECT_EQ(faults.Stack().sends.load(), 1);
  EXPECT_EQ(pair.PeerReceive(32), "211-Features:\r\n211-SIZE\r\n211 End\r\n");

  // A reply with neither a usable code nor text sends nothing, so the counter stays at the 1 of
  // the first reply.
  TQnRFCReply empty;
  empty.SetNumericCode(-5);
  pair.Connection().SendReply(empty);
  EXPECT_EQ(faults.Stack().sends.load(), 1) << "a reply without content was sent";
}

TEST(WriteTest, PartialSendsAreLoopedUntilEverythingLeft) {
  ScopedFaultStack faults;
  LoopbackPair pair;
  // The line is 12 bytes with its line end, so at 3 bytes a send it takes 4 sends. The work total
  // must count the bytes that left and end at 12.
  faults.Stack().max_send = 3;
  int64_t written = 0;
  pair.Connection().StartWork(wmWrite, 0);
  pair.Connection().OnWork = [&](TQnComponent*, TWorkMode, int64_t total) { written = total; };
  pair.Connection().WriteLine("0123456789");
  pair.Connection().FinishWork(wmWrite);
  EXPECT_EQ(pair.PeerReceive(12), "0123456789\r\n");
  EXPECT_EQ(faults.Stack().sends.load(), 4);
  EXPECT_EQ(written, 12);
}

TEST(WriteTest, ManyLinesGoOutInFewSendsUnlessAnInterceptWatches) {
  ScopedFaultStack faults;
  LoopbackPair pair;
  TQnTCPConnection& connection = pair.Connection();
  connection.SetSendBufferSize(1000);
  TStringList lines;
  std::string want;
  for (int i = 0; i < 300; ++i) {
    lines.Add("-rw-r--r-- 1 ftp ftp 0 Jan 01 00:00 file" + std::to_string(i));
    want += lines[i] + "\r\n";
  }
  std::string received;
  // The peer reads while the lines are being written, so the writer does not depend on socket
  // buffers large enough for the whole listing. The join must come before the comparison, since
  // the thread fills the string.
  std::thread reader([&] { received = pair.PeerReceive(want.size()); });
  connection.WriteLines(lines);
  reader.join();
  EXPECT_TRUE(received == want) << "the listing arrived changed";
  // No block above SendBufferSize, and nowhere near one send per line.
  EXPECT_GE(faults.Stack().sends.load(), static_cast<int>((want.size() + 999) / 1000));
  // The listing is 13390 bytes, so blocks of at most 1000 bytes need at least 14 sends. The limit
  // of 20 leaves room for blocks that are not full, yet fails if the 300 lines go out singly.
  EXPECT_LE(faults.Stack().sends.load(), 20);

  TQnConnectionIntercept intercept;
  int blocks = 0;
  intercept.OnSend = [&](TQnConnectionIntercept*, TStream&) { ++blocks; };
  connection.SetIntercept(&intercept);
  connection.WriteDotTerminated(TStringList{"a", ".", "b"});
  // With an intercept set, lines are no longer gathered: three lines and the closing dot make four
  // blocks.
  EXPECT_EQ(blocks, 4);
  EXPECT_EQ(pair.PeerReceive(14), "a\r\n..\r\nb\r\n.\r\n");
}

// The failure table of sending.
TEST(SendFailureTest, PeerGoneErrorsDropTheSocket) {
  for (const int error : {kSocketErrorConnectionReset, kSocketErrorConnectionAborted,
                          kSocketErrorShutdown}) {
    // A fresh pair is needed for each error because the failed send drops the socket.
    ScopedFaultStack faults;
    LoopbackPair pair;
    faults.Stack().send_error = error;
    try {
      pair.Connection().WriteLine("226 done");
      ADD_FAILURE() << "no error for " << error;
    } catch (const EQnSocketError& raised) {
      EXPECT_EQ(raised.ErrorNumber(), error);
    }
    EXPECT_TRUE(pair.Connection().KnownClosed()) << error;
    EXPECT_FALSE(pair.Connection().IsConnected()) << error;
    // The second write raises the closed error, not the socket error again, because the connection
    // already knows it is closed.
    EXPECT_THROW(pair.Connection().WriteLine("again"), EQnConnClosedGracefully) << error;
  }
}

// Lack of buffer space says nothing about the peer, so the error is raised but the connection
// stays usable.
TEST(SendFailureTest, OtherErrorsRaiseAndKeepTheSocket) {
  ScopedFaultStack faults;
  LoopbackPair pair;
  faults.Stack().send_error = kSocketErrorNoBufferSpace;
  EXPECT_THROW(pair.Connection().WriteLine("x"), EQnSocketError);
  EXPECT_TRUE(pair.Connection().IsConnected());
}

TEST(SendFailureTest, WriteAfterTheCloseWasSeenRaisesDespiteUnreadInput) {
  LoopbackPair pair;
  pair.PeerSend("unread");
  pair.PeerClose();
  // The peer's close takes a moment to arrive, so the probe is repeated until it has been seen.
  ASSERT_TRUE(WaitFor([&] {
    pair.Connection().ProbeClosed(false);
    return pair.Connection().KnownClosed();
  }));
  EXPECT_THROW(pair.Connection().WriteLine("x"), EQnConnClosedGracefully);
}

// A reader blocked on the control connection while another thread writes
// whole replies to it, and the session closes it under a busy writer.
TEST(ConnectionThreadsTest, WriterBesideReaderAndCloseUnderAWriter) {
  LoopbackPair pair;
  TQnTCPConnection& connection = pair.Connection();
  std::thread reader([&] { EXPECT_EQ(connection.ReadLine(), "QUIT"); });
  std::thread writer([&] {
    TQnRFCReply reply;
    reply.SetCodeAndText(226, "Closing data connection.");
    for (int i = 0; i < 50; ++i) connection.SendReply(reply);
  });
  std::string replies;
  const std::string one = "226 Closing data connection.\r\n";
  replies = pair.PeerReceive(50 * one.size());
  writer.join();
  // QUIT is sent after all 50 replies have arrived, so the reader cannot have returned while they
  // were being written.
  pair.PeerSend("QUIT\r\n");
  reader.join();
  std::string want;
  for (int i = 0; i < 50; ++i) want += one;
  EXPECT_EQ(replies, want);

  std::thread busy_writer([&] {
    try {
      for (;;) connection.WriteLine("150 more");
    } catch (const EQnException&) {
      // The close ends the writer with an error, never with a crash.
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Nobody reads at the peer now, so the writer may be blocked in a send. The close must wake it,
  // or the join below would hang.
  connection.CloseConnection();
  busy_writer.join();
  EXPECT_EQ(connection.IOHandler(), nullptr) << "the owned handler was not freed";
}

}  // namespace
