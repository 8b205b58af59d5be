/*
 * Exercises TQnStackPosix against the real kernel, mostly over loopback connections within a
 * single thread. The fixture's stack_ makes the calls, and opened_ holds the sockets that TearDown
 * closes, so a test adds the sockets it creates and leaves open, and takes out one it closes
 * early. A failed send, receive or option call returns -1 and leaves its cause in LastSocketError,
 * which has to be read before another call on the stack. The file tests put a temporary file on
 * top of this fixture; the address test needs just a stack.
 */
#include "stack/stack_posix.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/exceptions.h"
#include "platform/file_stream.h"
#include "tests/stack/loopback.h"

namespace {

using StackPosixTest = TLoopbackTest;

TEST_F(StackPosixTest, ConnectsAcceptsAndNamesBothEnds) {
  TListener listener = ListenOnLoopback(stack_);
  opened_.push_back(listener.socket);
  TQnSocket client = stack_.NewSocket(kSocketTypeStream, kProtocolDefault);
  opened_.push_back(client);
  // The kernel completes the handshake for a listening socket on its own, so the connect returns
  // before SocketAccept is called and no second thread is needed.
  ASSERT_EQ(stack_.SocketConnect(client, kAddressFamilyInet, "127.0.0.1", listener.port), 0);
  std::string peer_address;
  int peer_port = 0;
  TQnSocket server = stack_.SocketAccept(listener.socket, peer_address, peer_port);
  ASSERT_NE(server, kInvalidSocket);
  opened_.push_back(server);

  int family = 0, client_port = 0, server_port = 0;
  std::string client_address, server_address;
  stack_.SocketLocalName(client, family, client_address, client_port);
  EXPECT_EQ(family, kAddressFamilyInet);
  EXPECT_EQ(peer_address, "127.0.0.1");
  // The client was never bound, so the system picked its port during the connect; the port that
  // the accept reported has to be that same one.
  EXPECT_EQ(peer_port, client_port);
  stack_.SocketPeerName(client, family, server_address, server_port);
  EXPECT_EQ(server_port, listener.port);
  // Values are the stack's own and distinct for every socket.
  EXPECT_NE(server, client);
  EXPECT_NE(server, listener.socket);

  SendAll(stack_, client, "hello");
  EXPECT_EQ(ReceiveExactly(stack_, server, 5), "hello");
}

TEST_F(StackPosixTest, BindsAnEmptyAddressToEveryLocalAddress) {
  TQnSocket socket = stack_.NewSocket(kSocketTypeStream, kProtocolDefault);
  opened_.push_back(socket);
  // Port 0 leaves the choice to the system, which is why the port read back below is checked just
  // for being above zero.
  ASSERT_EQ(stack_.SocketBind(socket, kAddressFamilyInet, "", 0), 0);
  int family, port;
  std::string address;
  stack_.SocketLocalName(socket, family, address, port);
  EXPECT_EQ(address, "0.0.0.0");
  EXPECT_GT(port, 0);
}

TEST_F(StackPosixTest, SetsAndReadsTheOptionsItsCallersPass) {
  TConnectedPair pair = Pair();
  struct Case {
    int level;
    int option;
  };
  for (Case c : {Case{kLevelSocket, kOptionReuseAddress}, Case{kLevelTcp, kOptionNoDelay},
                 Case{kLevelSocket, kOptionKeepAlive},
                 Case{kLevelSocket, kOptionOutOfBandInline}, Case{kLevelTcp, kOptionQuickAck}}) {
    // The value starts at 0, so a non-zero one must have come from the socket. The length goes in
    // as the room available and comes back as the size written, 4 bytes for an int.
    int one = 1, value = 0, length = sizeof value;
    EXPECT_EQ(stack_.SocketSetOption(pair.client, c.level, c.option, &one, sizeof one), 0);
    EXPECT_EQ(stack_.SocketGetOption(pair.client, c.level, c.option, &value, length), 0);
    EXPECT_NE(value, 0) << c.level << "/" << c.option;
    EXPECT_EQ(length, 4);
  }
}

TEST_F(StackPosixTest, ChoosesTheCongestionControlByNameAndRefusesAnUnknownOne) {
  TConnectedPair pair = Pair();
  const std::string reno = "reno";  // built into every Linux kernel
  // This option is text, not an int: the length passed is that of the name without its terminating
  // zero.
  ASSERT_EQ(stack_.SocketSetOption(pair.client, kLevelTcp, kOptionCongestionControl, reno.data(),
                                   static_cast<int>(reno.size())),
            0);
  // Filled with zeros so that the name read back is terminated for the string comparison below.
  char name[16] = {};
  int length = sizeof name;
  ASSERT_EQ(stack_.SocketGetOption(pair.client, kLevelTcp, kOptionCongestionControl, name, length),
            0);
  EXPECT_STREQ(name, "reno");
  const std::string unknown = "no-such-control";
  EXPECT_EQ(stack_.SocketSetOption(pair.client, kLevelTcp, kOptionCongestionControl,
                                   unknown.data(), static_cast<int>(unknown.size())),
            -1);
}

TEST_F(StackPosixTest, TimeOutsInMillisecondsEndSendsAndReceivesThatMakeNoProgress) {
  TConnectedPair pair = Pair();
  // Both limits are set on the server end: the receive below depends on one of them and the sends
  // after it on the other.
  for (int option : {kOptionSendTimeout, kOptionReceiveTimeout}) {
    const int limit = 250;
    int value = 0, length = sizeof value;
    ASSERT_EQ(stack_.SocketSetOption(pair.server, kLevelSocket, option, &limit, sizeof limit), 0);
    ASSERT_EQ(stack_.SocketGetOption(pair.server, kLevelSocket, option, &value, length), 0);
    // With ticks of 4 ms, for example, 250 ms rounds up to 63 ticks and reads back as 252, hence
    // the tolerance.
    EXPECT_NEAR(value, limit, 10) << option;  // the kernel keeps it in clock ticks
  }
  char byte;
  // The client has sent nothing, so this call waits out its 250 ms and then fails as a
  // non-blocking receive would.
  EXPECT_EQ(stack_.SocketReceive(pair.server, &byte, 1, 0), kSocketError);
  EXPECT_EQ(stack_.LastSocketError(), kSocketErrorWouldBlock);
  // The client reads nothing: once the buffers are full, a send gives up.
  const std::string block(64 * 1024, 'x');
  int result = 0;
  // A send that takes part of a block counts as progress and the loop goes on. The 10000 rounds,
  // about 655 MB in all, merely keep the test finite if no send ever fails.
  for (int i = 0; i < 10000 && result != kSocketError; ++i) {
    result = stack_.SocketSend(pair.server, block.data(), static_cast<int>(block.size()), 0);
  }
  EXPECT_EQ(result, kSocketError);
  EXPECT_EQ(stack_.LastSocketError(), kSocketErrorWouldBlock);
}

// The kernel keeps taking bytes into a growing send buffer long after the
// peer stopped reading, so a send time-out alone ends such a send late; the
// user time-out counts only what the peer acknowledged.
TEST_F(StackPosixTest, AUserTimeOutFailsTheConnectionOnceThePeerAcknowledgesNothing) {
  TConnectedPair pair = Pair();
  const int limit = 300;
  ASSERT_EQ(stack_.SocketSetOption(pair.server, kLevelTcp, kOptionUserTimeout, &limit,
                                   sizeof limit),
            0);
  // Only a bound for the test: a send still blocked after this long fails with
  // another error.
  const int backstop = 3000;
  // The backstop is ten times the user time-out, so the two cannot be confused: whichever ends the
  // blocked send shows in the error.
  ASSERT_EQ(stack_.SocketSetOption(pair.server, kLevelSocket, kOptionSendTimeout, &backstop,
                                   sizeof backstop),
            0);
  // Nobody reads from the client, yet its kernel acknowledges data until the receive buffer is
  // full. The blocks have to get past that point before bytes stay unacknowledged.
  const std::string block(64 * 1024, 'x');
  int result = 0;
  for (int i = 0; i < 10000 && result != kSocketError; ++i) {
    result = stack_.SocketSend(pair.server, block.data(), static_cast<int>(block.size()), 0);
  }
  EXPECT_EQ(result, kSocketError);
  // Running into the backstop would give kSocketErrorWouldBlock instead, as in the test above, so
  // this number shows that the user time-out ended the connection.
  EXPECT_EQ(stack_.LastSocketError(), kSocketErrorTimedOut);
}

// With urgent data inline, an urgent byte arrives in the stream where it was
// sent, so a line that ends with it stays whole.
TEST_F(StackPosixTest, UrgentDataStaysInTheStreamWhenInline) {
  TConnectedPair pair = Pair();
  int one = 1;
  // Set on the receiving end, and before the urgent byte is sent, since it decides where the
  // kernel puts that byte on arrival.
  ASSERT_EQ(stack_.SocketSetOption(pair.server, kLevelSocket, kOptionOutOfBandInline, &one,
                                   sizeof one),
            0);
  SendAll(stack_, pair.client, "AB");
  // TCP treats the last byte of an urgent send as the urgent one, here the '\n'. Without the
  // option it would be kept out of the stream, leaving five of the six bytes expected below.
  ASSERT_EQ(stack_.SocketSend(pair.client, "OR\r\n", 4, kMessageOutOfBand), 4);
  EXPECT_EQ(ReceiveExactly(stack_, pair.server, 6), "ABOR\r\n");
}

TEST_F(StackPosixTest, ShutsDownOnlyTheSendingDirectionForDirectionOne) {
  TConnectedPair pair = Pair();
  ASSERT_EQ(stack_.SocketShutdown(pair.client, kShutdownSend), 0);
  char byte;
  EXPECT_EQ(stack_.SocketReceive(pair.server, &byte, 1, 0), 0);  // the peer sees the end
  SendAll(stack_, pair.server, "back");                           // and may still answer
  EXPECT_EQ(ReceiveExactly(stack_, pair.client, 4), "back");
  // The client's own shutdown refuses this send; the server's end is still open, as its answer has
  // just shown.
  EXPECT_EQ(stack_.SocketSend(pair.client, "x", 1, 0), -1);
  EXPECT_EQ(stack_.LastSocketError(), kSocketErrorShutdown);
}

TEST_F(StackPosixTest, ReportsAResetPeerWithoutRaisingSigpipe) {
  // A peer that closes with unread input resets the connection; the later
  // sends fail with a number instead of killing the process.
  TConnectedPair pair = Pair();
  SendAll(stack_, pair.client, "unread");
  stack_.SocketClose(pair.server);
  // Drops the server socket closed above, so that TearDown does not close it again. This relies on
  // Pair having recorded the server last.
  opened_.pop_back();
  int result = 0;
  // The first sends may still succeed if the reset has not been noticed yet, so the loop repeats
  // until one fails.
  for (int i = 0; i < 100 && result != -1; ++i) result = stack_.SocketSend(pair.client, "x", 1, 0);
  EXPECT_EQ(result, -1);
  int error = stack_.LastSocketError();
  // Which of the two numbers comes back depends on whether the send is the one that meets the
  // reset or comes after it was already reported.
  EXPECT_TRUE(error == kSocketErrorConnectionReset || error == kSocketErrorShutdown) << error;
}

TEST_F(StackPosixTest, RefusesEveryCallOnAClosedSocket) {
  TQnSocket socket = stack_.NewSocket(kSocketTypeStream, kProtocolDefault);
  ASSERT_EQ(stack_.SocketClose(socket), 0);
  char byte = 0;
  int length = 1;
  std::string address;
  int port;
  // Initialisers in braces run from left to right, so the calls happen in this order and the error
  // checked after the loop is the one TransmitWholeFile left. A new entry at the end would move
  // that check to itself.
  const int results[] = {
      stack_.SocketClose(socket),
      stack_.SocketBind(socket, kAddressFamilyInet, "", 0),
      stack_.SocketListen(socket, 1),
      stack_.SocketAccept(socket, address, port),
      stack_.SocketConnect(socket, kAddressFamilyInet, "127.0.0.1", 1),
      stack_.SocketReceive(socket, &byte, 1, 0),
      stack_.SocketSend(socket, &byte, 1, 0),
      stack_.SocketShutdown(socket, kShutdownSend),
      stack_.SocketGetOption(socket, kLevelTcp, kOptionNoDelay, &byte, length),
      static_cast<int>(stack_.TransmitWholeFile(socket, 0, 0, 1)),
  };
  for (size_t i = 0; i < std::size(results); ++i) EXPECT_EQ(results[i], -1) << "call " << i;
  EXPECT_EQ(stack_.LastSocketError(), kSocketErrorNotSocket);
  int family;
  // SocketLocalName reports failure by raising rather than by a result, so it cannot join the
  // table above.
  EXPECT_THROW(stack_.SocketLocalName(socket, family, address, port), EQnSocketError);
}

TEST_F(StackPosixTest, CarriesDatagramsWithTheSendersAddress) {
  TQnSocket receiver = stack_.NewSocket(kSocketTypeDatagram, kProtocolDefault);
  TQnSocket sender = stack_.NewSocket(kSocketTypeDatagram, kProtocolDefault);
  opened_.insert(opened_.end(), {receiver, sender});
  ASSERT_EQ(stack_.SocketBind(receiver, kAddressFamilyInet, "127.0.0.1", 0), 0);
  // The sender is bound too, so that its port is known before the send and can be compared with
  // the one the receiver reports.
  ASSERT_EQ(stack_.SocketBind(sender, kAddressFamilyInet, "127.0.0.1", 0), 0);
  int family, receiver_port, sender_port;
  std::string address;
  stack_.SocketLocalName(receiver, family, address, receiver_port);
  stack_.SocketLocalName(sender, family, address, sender_port);

  // The receiver is already bound, so the kernel queues the datagram for it and the receive below
  // can follow on the same thread.
  ASSERT_EQ(stack_.SocketSendTo(sender, "ping", 4, 0, "127.0.0.1", receiver_port), 4);
  char buffer[16];
  std::string from;
  int from_port = 0;
  ASSERT_EQ(stack_.SocketReceiveFrom(receiver, buffer, sizeof buffer, 0, from, from_port), 4);
  EXPECT_EQ(std::string(buffer, 4), "ping");
  EXPECT_EQ(from, "127.0.0.1");
  EXPECT_EQ(from_port, sender_port);
}

// Adds a temporary file of 200000 bytes in which the byte at offset n is 'a' + n % 26, so offset
// 1000 holds 'm'. A transfer from a wrong offset therefore differs from content_, unless it is off
// by a multiple of 26.
class TransmitWholeFileTest : public StackPosixTest {
 protected:
  void SetUp() override {
    // The test's name is part of the path, which keeps the tests of this fixture from sharing a
    // file.
    path_ = std::filesystem::temp_directory_path() /
            ("qn_transmit_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    for (int i = 0; i < 200000; ++i) content_ += static_cast<char>('a' + i % 26);
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the test opens it.
    std::ofstream(path_, std::ios::binary) << content_;
  }
  void TearDown() override {
    // This override replaces the fixture's TearDown, so the sockets stay open unless it is called
    // here.
    StackPosixTest::TearDown();
    std::filesystem::remove(path_);
  }

  std::filesystem::path path_;
  std::string content_;
};

TEST_F(TransmitWholeFileTest, SendsTheRangeAndLeavesTheFilePositionAlone) {
  TConnectedPair pair = Pair();
  TFileStream file(path_.string(), TFileMode::fmOpenRead, TShareMode::fmShareDenyWrite);
  // Nothing reads until this call returns, so the range has to fit into the buffers of the two
  // sockets; a much larger one would block here.
  EXPECT_EQ(stack_.TransmitWholeFile(pair.client, file.Handle(), 1000, 150000), 150000);
  EXPECT_EQ(ReceiveExactly(stack_, pair.server, 150000), content_.substr(1000, 150000));
  // The offset is passed with the call, so the stream still stands at its start.
  EXPECT_EQ(file.Position(), 0);

  // Count -1 runs to the end; a count past the end stops there.
  EXPECT_EQ(stack_.TransmitWholeFile(pair.client, file.Handle(), 190000, -1), 10000);
  // Only 200000 - 199990 = 10 bytes are left. With the 10000 of the call before, the peer has
  // 10010 to receive.
  EXPECT_EQ(stack_.TransmitWholeFile(pair.client, file.Handle(), 199990, 500), 10);
  EXPECT_EQ(ReceiveExactly(stack_, pair.server, 10010),
            content_.substr(190000) + content_.substr(199990));
}

TEST_F(TransmitWholeFileTest, FailsWithoutSigpipeWhenThePeerIsGone) {
  TConnectedPair pair = Pair();
  // Unlike in the reset test above, no input is left unread here: the reset answers the bytes that
  // arrive after the close.
  stack_.SocketClose(pair.server);
  opened_.pop_back();
  TFileStream file(path_.string(), TFileMode::fmOpenRead, TShareMode::fmShareDenyWrite);
  int64_t result = 0;
  // The first transfer may still be taken by the kernel before the reset comes back.
  for (int i = 0; i < 100 && result != -1; ++i)
    result = stack_.TransmitWholeFile(pair.client, file.Handle(), 0, -1);
  EXPECT_EQ(result, -1);
  int error = stack_.LastSocketError();
  EXPECT_TRUE(error == kSocketErrorConnectionReset || error == kSocketErrorShutdown) << error;
}

TEST(LocalAddressesTest, ListsTheHostsOwnAddressesAsDottedText) {
  TQnStackPosix stack;
  ASSERT_FALSE(stack.LocalHostName().empty());
  TStringList addresses;
  try {
    addresses = stack.LocalAddressList();
  } catch (const EQnSocketError& error) {
    // Whether the host name resolves depends on the machine's setup, so that failure skips the
    // test. A lookup that succeeds but yields no address still fails it below.
    GTEST_SKIP() << "the host name does not resolve here: " << error.what();
  }
  ASSERT_GT(addresses.Count(), 0);
  for (const TStringList::Line& line : addresses) EXPECT_TRUE(stack.IsDottedAddress(line.text));
  // Ties the two calls together: the single address has to be the head of the list, not just one
  // of its members.
  EXPECT_EQ(stack.FirstLocalAddress(), addresses[0]);
}

}  // namespace
