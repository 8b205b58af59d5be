/*
 * Drives line reading over a LoopbackPair: the peer end writes raw bytes, and the tests check what
 * ReadLine and ReadNonEmptyLine return, raise or leave in PendingInput. Each test builds its own
 * pair, so limits, time-outs and buffered bytes do not leak into the next one. Within a test the
 * reads share one input buffer, so their order matters: a later read starts with whatever an
 * earlier one left there.
 */
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/tcp_connection.h"
#include "platform/exceptions.h"
#include "tests/net/fault_stack.h"
#include "tests/net/loopback.h"

namespace {

// Reads one line from a connection that received `bytes`.
std::string LineFrom(const std::string& bytes, std::string_view terminator = "\n") {
  // A fresh pair for each call keeps bytes left behind a terminator, such as "two" in "one\r;two",
  // out of the next case.
  LoopbackPair pair;
  pair.PeerSend(bytes);
  return pair.Connection().ReadLine(terminator);
}

TEST(ReadLineTest, CutsTheTerminator) {
  struct Case {
    const char* bytes;
    const char* terminator;
    const char* want;
  };
  // An empty terminator behaves as a line feed, and only the CR directly before that line feed
  // goes with it. The four-byte terminator is matched as a whole, so the first CR LF after "abc"
  // does not end the line.
  const Case kCases[] = {
      {"USER anna\r\n", "", "USER anna"},
      {"USER anna\n", "\n", "USER anna"},
      {"a\rb\r\n", "\n", "a\rb"},        // a CR inside the line stays
      {"\r\n", "\n", ""},
      {"one\r;two", ";", "one\r"},      // with another terminator a CR stays
      {"abc\r\n\r\n", "\r\n\r\n", "abc"},
  };
  for (const Case& c : kCases) EXPECT_EQ(LineFrom(c.bytes, c.terminator), c.want) << c.bytes;
}

TEST(ReadLineTest, CountsTheCarriageReturnInTheLimit) {
  LoopbackPair pair;
  pair.Connection().SetMaxLineLength(10);
  // Nine letters and the CR make 10, which is just within the limit; the ten letters sent below
  // make 11 with their CR and exceed it.
  pair.PeerSend(std::string(9, 'a') + "\r\n");
  EXPECT_EQ(pair.Connection().ReadLine(), std::string(9, 'a'));

  pair.PeerSend(std::string(10, 'b') + "\r\n");
  EXPECT_THROW(pair.Connection().ReadLine(), EQnReadLnMaxLineLengthExceeded);
  // The error consumes nothing: 10 letters plus CR LF are still buffered, which is why the next
  // call can read the same line.
  EXPECT_EQ(pair.Connection().PendingInput().Size(), 12) << "the long line was not kept";
  // An explicit maximum of 0 lifts the limit.
  EXPECT_EQ(pair.Connection().ReadLine("\n", WaitDefault, 0), std::string(10, 'b'));
}

TEST(ReadLineTest, LongLineWithoutTerminatorRaisesBeforeItEnds) {
  LoopbackPair pair;
  pair.Connection().SetMaxLineLength(10);
  // Eleven bytes already exceed the limit of 10. A reader that waited for the terminator first
  // would not get one, as the peer sends nothing more.
  pair.PeerSend(std::string(11, 'x'));  // no line end yet, and none needed
  EXPECT_THROW(pair.Connection().ReadLine(), EQnReadLnMaxLineLengthExceeded);
}

TEST(ReadLineTest, SplitReturnsTheLineInPieces) {
  LoopbackPair pair;
  TQnTCPConnection& connection = pair.Connection();
  connection.SetMaxLineLength(50);
  connection.SetMaxLineAction(maSplit);
  pair.PeerSend(std::string(50, 'a') + std::string(100, 'b') + "\r\n");
  EXPECT_EQ(connection.ReadLine(), std::string(50, 'a'));
  EXPECT_TRUE(connection.LastLineSplit());
  // The split left the 100 letters and the CR LF in the buffer. The maximum of 0 is needed to take
  // them in one piece, since the limit of 50 still stands and would split them again.
  EXPECT_EQ(connection.ReadLine("\n", WaitDefault, 0), std::string(100, 'b'));
  EXPECT_FALSE(connection.LastLineSplit());
}

TEST(ReadLineTest, TwoLinesInOneBlockNeedOneReceive) {
  ScopedFaultStack faults;
  LoopbackPair pair;
  pair.PeerSend("NOOP\r\nQUIT\r\n");
  // This poll sees the bytes without receiving them, so the count is still 0 when the first
  // ReadLine runs. That read takes in both lines, and the second is served from the buffer.
  ASSERT_TRUE(WaitFor([&] { return pair.Handler().WaitForData(0); }));
  EXPECT_EQ(pair.Connection().ReadLine(), "NOOP");
  EXPECT_EQ(pair.Connection().ReadLine(), "QUIT");
  EXPECT_EQ(faults.Stack().receives.load(), 1);
}

TEST(ReadLineTest, FindsATerminatorSplitAcrossReceives) {
  LoopbackPair pair;
  std::thread sender([&] {
    pair.PeerSend("abc\r");
    // The pause makes it likely that "abc\r" is received alone, so the terminator starts in one
    // block and ends in the next. A search that looked only at newly arrived bytes would miss it.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    pair.PeerSend("\n\r\nrest");
  });
  EXPECT_EQ(pair.Connection().ReadLine("\r\n\r\n"), "abc");
  sender.join();
}

TEST(ReadLineTest, PeerCloseAfterACompleteLine) {
  LoopbackPair pair;
  TQnTCPConnection& connection = pair.Connection();
  int disconnected = 0;
  std::vector<std::string> statuses;
  connection.OnDisconnected = [&](TQnComponent*) { ++disconnected; };
  connection.OnStatus = [&](TQnComponent*, TQnStatus, const std::string& text) {
    statuses.push_back(text);
  };
  pair.PeerSend("QUIT\r\n");
  pair.PeerClose();
  EXPECT_EQ(connection.ReadLine(), "QUIT");
  // Both further reads raise, but the disconnect event and its status text come only once, however
  // often the closed connection is read.
  EXPECT_THROW(connection.ReadLine(), EQnConnClosedGracefully);
  EXPECT_THROW(connection.ReadLine(), EQnConnClosedGracefully);
  EXPECT_EQ(disconnected, 1);
  EXPECT_EQ(statuses, std::vector<std::string>{"Disconnected."});
  EXPECT_FALSE(connection.IsConnected());
}

TEST(ReadLineTest, PeerCloseWithAPartialLineNeverReturnsIt) {
  LoopbackPair pair;
  TQnTCPConnection& connection = pair.Connection();
  pair.PeerSend("PARTIAL");
  pair.PeerClose();
  // The close arrives while seven bytes without a line end are buffered. The first read reports
  // this as a timed-out empty line, and only the next one raises.
  EXPECT_EQ(connection.ReadLine(), "");
  EXPECT_TRUE(connection.LastLineTimedOut());
  EXPECT_THROW(connection.ReadLine(), EQnConnClosedGracefully);
  EXPECT_FALSE(connection.IsConnected()) << "unread bytes kept it connected";
}

TEST(ReadLineTest, TimeOutsOfDefaultAndExplicitWaits) {
  LoopbackPair pair;
  TQnTCPConnection& connection = pair.Connection();
  connection.SetReadTimeout(30);
  EXPECT_THROW(connection.ReadLine(), EQnReadTimeout);
  // An explicit wait that expires gives no line instead of an error.
  EXPECT_EQ(connection.ReadLine("\n", 30), "");
  EXPECT_TRUE(connection.LastLineTimedOut());
  // Neither time-out harms the connection: the same one still delivers this line, and a successful
  // read clears the timed-out flag.
  pair.PeerSend("late\n");
  EXPECT_EQ(connection.ReadLine(), "late");
  EXPECT_FALSE(connection.LastLineTimedOut());
}

TEST(ReadLineTest, NonEmptyLineSkipsBlankLinesAndTrims) {
  LoopbackPair pair;
  // The first line is empty and the second holds only blanks, so both are skipped; the third loses
  // its tab and blanks at either end.
  pair.PeerSend("\r\n  \r\n\t 220 ready \r\n");
  EXPECT_EQ(pair.Connection().ReadNonEmptyLine(), "220 ready");
  pair.PeerSend("\r\n\r\nx\r\n");
  // The argument bounds how many lines are read. Both are used up by blank lines, so the result is
  // empty and "x" stays for the next read.
  EXPECT_EQ(pair.Connection().ReadNonEmptyLine(2), "");
  EXPECT_EQ(pair.Connection().ReadLine(), "x");
}

}  // namespace
