/*
 * Runs a connection against a loopback peer and checks what reading returns, what stays buffered
 * and when a close or an error surfaces. The peer sends or closes, the connection reads, and the
 * test then looks at the pending input and the connected state. The last group injects receive
 * errors through a fault stack, to tell errors that drop the socket from one that keeps it.
 */
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "net/tcp_connection.h"
#include "platform/exceptions.h"
#include "tests/net/fault_stack.h"
#include "tests/net/loopback.h"

namespace {

TEST(ReadBytesTest, ReadsExactCountsAndNetworkIntegers) {
  LoopbackPair pair;
  TQnTCPConnection& connection = pair.Connection();
  // The length is given because the text starts with zero bytes, and the literal is split so that
  // "abcdef" isn't read as part of the \x02 escape. The first four bytes are 0x00000102, high byte
  // first: 256 + 2 = 258.
  pair.PeerSend(std::string("\x00\x00\x01\x02" "abcdef", 10));
  EXPECT_EQ(connection.ReadInt32(), 258);
  char bytes[6];
  connection.ReadBytes(bytes, 0);  // nothing taken
  connection.ReadBytes(bytes, 6);
  EXPECT_EQ(std::string(bytes, 6), "abcdef");
  EXPECT_EQ(connection.PendingInput().Size(), 0);
}

TEST(ReadBytesTest, CloseBeforeTheCountKeepsWhatArrived) {
  LoopbackPair pair;
  pair.PeerSend("abc");
  pair.PeerClose();
  char bytes[4];
  // A read of a fixed count takes all or nothing: the 3 bytes that came stay in the buffer when
  // the fourth can't.
  EXPECT_THROW(pair.Connection().ReadBytes(bytes, 4), EQnConnClosedGracefully);
  EXPECT_EQ(pair.Connection().PendingInput().DataString(), "abc");
}

TEST(ConnectionReadTest, IsConnectedIsFalseOnceTheCloseIsSeen) {
  LoopbackPair pair;
  TQnTCPConnection& connection = pair.Connection();
  EXPECT_TRUE(connection.IsConnected());
  pair.PeerSend("unread");
  pair.PeerClose();
  // The close is noticed by reading; the bytes stay buffered.
  ASSERT_TRUE(WaitFor([&] {
    connection.ProbeClosed(false);
    return connection.KnownClosed();
  }));
  // Unread bytes don't make the connection count as connected, yet they can still be taken after
  // the close.
  EXPECT_FALSE(connection.IsConnected());
  EXPECT_EQ(connection.PendingInput().DataString(), "unread");
  EXPECT_EQ(connection.TakeAvailable(), "unread");
}

TEST(ConnectionReadTest, ProbeOnAnIdleConnectionConsumesNothing) {
  LoopbackPair pair;
  pair.Connection().ProbeClosed(true);
  EXPECT_TRUE(pair.Connection().IsConnected());
  EXPECT_EQ(pair.Connection().PendingInput().Size(), 0);
}

TEST(ConnectionReadTest, ReadUntilClosedCollectsEverything) {
  LoopbackPair pair;
  TQnTCPConnection& connection = pair.Connection();
  // begun starts at -1 so that a reported maximum of 0, for a length not known ahead, differs from
  // no report at all.
  int64_t begun = -1, ended = 0, last_total = 0;
  connection.OnWorkBegin = [&](TQnComponent*, TWorkMode, int64_t maximum) { begun = maximum; };
  connection.OnWork = [&](TQnComponent*, TWorkMode, int64_t total) { last_total = total; };
  connection.OnWorkEnd = [&](TQnComponent*, TWorkMode) { ++ended; };
  std::thread sender([&] {
    pair.PeerSend("first,");
    // The pause makes it likely that the two parts arrive in separate receives. One work span must
    // still cover both, with a total of 6 + 6 = 12.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pair.PeerSend("second");
    pair.PeerClose();
  });
  EXPECT_EQ(connection.ReadUntilClosed(), "first,second");
  sender.join();
  EXPECT_EQ(begun, 0);
  EXPECT_EQ(last_total, 12);
  EXPECT_EQ(ended, 1);
}

TEST(ConnectionReadTest, ReceiveOnAConnectionWithoutHandlerIsNotConnected) {
  TQnStackUser user;
  TQnTCPConnection connection;
  EXPECT_FALSE(connection.IsConnected());
  // The flag chooses how a missing connection is reported: true throws, false returns 0.
  EXPECT_THROW(connection.FillInputBuffer(true), EQnNotConnected);
  EXPECT_EQ(connection.FillInputBuffer(false), 0);
  connection.DropSocket();  // nothing to drop
  // There was no socket to lose, so the drop doesn't count as a close; on a live connection it
  // does.
  EXPECT_FALSE(connection.KnownClosed());
}

TEST(ConnectionReadTest, AsciiFilterClearsTheHighBit) {
  LoopbackPair pair;
  pair.Connection().SetASCIIFilter(true);
  // 0xC1 becomes 0x41, "A", and 0xE2 becomes 0x62, "b"; "z" has no high bit and stays. A bare line
  // feed is enough to end the line.
  pair.PeerSend("\xC1\xE2z\n");
  EXPECT_EQ(pair.Connection().ReadLine(), "Abz");
}

// Blocks of up to 512 bytes into an empty buffer go through the stack, larger
// ones straight into the buffer; both must give the same lines.
TEST(ConnectionReadTest, EveryReceiveBlockSizeGivesTheSameLines) {
  const std::string long_line(1500, 'x');
  // 512 and 513 lie on either side of the switch between the two paths. With 16, the first line
  // and its ending, 1502 bytes, need at least 94 receives; 32768 has room for everything at once.
  for (int size : {16, 512, 513, 32768}) {
    LoopbackPair pair;
    TQnTCPConnection& connection = pair.Connection();
    connection.SetRecvBufferSize(size);
    connection.SetASCIIFilter(true);
    pair.PeerSend(long_line + "\r\n\xCEOOP\r\n");
    EXPECT_EQ(connection.ReadLine(), long_line) << size;
    EXPECT_EQ(connection.ReadLine(), "NOOP") << size;
    EXPECT_EQ(connection.PendingInput().Size(), 0) << size;
  }
}

TEST(ConnectionReadTest, DropFromAnotherThreadEndsABlockedReadLine) {
  LoopbackPair pair;
  std::thread dropper([&] {
    // Gives ReadLine time to block in its receive before the socket is taken away.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pair.Connection().DropSocket();
  });
  EXPECT_THROW(pair.Connection().ReadLine(), EQnConnClosedGracefully);
  dropper.join();
  EXPECT_TRUE(pair.Connection().KnownClosed());
}

// The failure table of receiving.
TEST(ReceiveFailureTest, AbortWithUnreadInputDefersTheError) {
  // Declared before the pair, so it exists before the pair is built and is destroyed after it.
  ScopedFaultStack faults;
  LoopbackPair pair;
  TQnTCPConnection& connection = pair.Connection();
  pair.PeerSend("NOOP\r\nPART");
  EXPECT_EQ(connection.ReadLine(), "NOOP");
  // Set only after the first line was read, so that the abort meets the "PART" left in the buffer.
  faults.Stack().receive_error = kSocketErrorConnectionAborted;
  pair.PeerSend("more");  // something to receive, so that the receive fails
  // The abort drops the socket; the partial line is never a line.
  EXPECT_EQ(connection.ReadLine(), "");
  EXPECT_FALSE(connection.IsConnected());
  // The deferred failure comes out here: the first call after the abort gave an empty line, the
  // second throws.
  EXPECT_THROW(connection.ReadLine(), EQnConnClosedGracefully);
}

TEST(ReceiveFailureTest, AbortWithNothingUnreadRaisesTheSocketError) {
  ScopedFaultStack faults;
  LoopbackPair pair;
  faults.Stack().receive_error = kSocketErrorShutdown;
  pair.PeerSend("x");
  // Caught by hand rather than with EXPECT_THROW, because the error number has to be checked too.
  try {
    pair.Connection().ReadLine();
    FAIL() << "no error";
  } catch (const EQnSocketError& error) {
    EXPECT_EQ(error.ErrorNumber(), kSocketErrorShutdown);
  }
  // With nothing unread the error isn't held back, but the socket is dropped just as in the
  // deferred case.
  EXPECT_TRUE(pair.Connection().KnownClosed());
}

TEST(ReceiveFailureTest, ResetRaisesAtOnceAndKeepsTheSocket) {
  ScopedFaultStack faults;
  LoopbackPair pair;
  faults.Stack().receive_error = kSocketErrorConnectionReset;
  pair.PeerSend("x\n");
  try {
    pair.Connection().ReadLine();
    FAIL() << "no error";
  } catch (const EQnSocketError& error) {
    EXPECT_EQ(error.ErrorNumber(), kSocketErrorConnectionReset);
    EXPECT_STREQ(error.what(), "Socket Error # 10054\r\nConnection reset by peer.");
  }
  // Cleared so that the next read meets no injected error. It then gets the "x" over the same
  // socket, which shows that the reset neither dropped the connection nor lost the bytes.
  faults.Stack().receive_error = 0;
  EXPECT_EQ(pair.Connection().ReadLine(), "x") << "the caller decides what a reset means";
}

}  // namespace
