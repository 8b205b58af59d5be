// The stack over IPv6: address text, sockets on ::1 and the wildcard that also
// serves IPv4 peers.

#include <gtest/gtest.h>

#include <string>

#include "platform/exceptions.h"
#include "stack/stack_posix.h"
#include "tests/stack/loopback.h"

namespace {

using namespace std::string_literals;

TEST(IPv6TextTest, WritesEachAddressInItsShortestFormAndRefusesTheRest) {
  struct Case {
    // A std::string and not a char pointer, because one case holds a NUL byte that has to reach
    // the function with the text behind it.
    std::string text;
    const char* want;  // "" for no IPv6 address
  };
  // Where two runs of zeros are equally long, the first is shortened: 2001:db8:0:0:1:0:0:1 becomes
  // 2001:db8::1:0:0:1. Leading zeros go and letters become lowercase.
  const Case kCases[] = {
      {"::1", "::1"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"::", "::"},
      {"FE80::A", "fe80::a"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:0db8::0001", "2001:db8::1"},
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1"},
      {"127.0.0.1", ""},
      {"localhost", ""},
      {"", ""},
      {":::", ""},
      {"::g", ""},
      {"1:2:3:4:5:6:7:8:9", ""},
      {"::1%lo", ""},     // no zone: a link-local peer cannot be named this way
      {"::1\0junk"s, ""},  // no NUL byte cuts the text short
      {" ::1", ""},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(TQnStack::IPv6Text(c.text), c.want) << c.text;
    // Both functions must agree: text is an IPv6 address exactly when its short form is not empty.
    EXPECT_EQ(TQnStack::IsIPv6Address(c.text), *c.want != '\0') << c.text;
  }
}

// The family is chosen by the colon alone, so empty text and host names count as IPv4; whether the
// text is a valid address is a separate question.
TEST(AddressFamilyOfTest, TellsIPv6TextByItsColon) {
  EXPECT_EQ(TQnStack::AddressFamilyOf("::1"), kAddressFamilyInet6);
  EXPECT_EQ(TQnStack::AddressFamilyOf("::"), kAddressFamilyInet6);
  EXPECT_EQ(TQnStack::AddressFamilyOf("127.0.0.1"), kAddressFamilyInet);
  EXPECT_EQ(TQnStack::AddressFamilyOf(""), kAddressFamilyInet);
  EXPECT_EQ(TQnStack::AddressFamilyOf("ftp.example"), kAddressFamilyInet);
}

// Fixture for sockets on the IPv6 loopback. The helpers put each socket in `opened_` as soon as it
// exists, before any call that can raise, so that a failure halfway does not lose track of it.
class IPv6StackTest : public TLoopbackTest {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the tests need no check of their
    // own.
    if (!IPv6LoopbackAvailable(stack_)) GTEST_SKIP() << "this machine cannot bind ::1";
  }
  // A socket of `family` listening on `address`, and its port.
  TQnSocket Listen(int family, const std::string& address, int& port) {
    const TQnSocket socket = stack_.NewSocket(kSocketTypeStream, kProtocolDefault, family);
    opened_.push_back(socket);
    // Port 0 lets the system pick a free port, which is why the port is read back below. With no
    // ignored numbers, CheckResult raises on any failure.
    stack_.CheckResult(stack_.SocketBind(socket, family, address, 0));
    stack_.CheckResult(stack_.SocketListen(socket, 4));
    int bound_family;
    std::string bound_address;
    stack_.SocketLocalName(socket, bound_family, bound_address, port);
    return socket;
  }
  // The system completes the connection from the listener's queue, so this returns before
  // SocketAccept is called and one thread can play both sides.
  TQnSocket Connect(int family, const std::string& address, int port) {
    const TQnSocket socket = stack_.NewSocket(kSocketTypeStream, kProtocolDefault, family);
    opened_.push_back(socket);
    stack_.CheckResult(stack_.SocketConnect(socket, family, address, port));
    return socket;
  }
};

TEST_F(IPv6StackTest, ConnectsAcceptsAndNamesBothEndsOnTheLoopback) {
  int port = 0;
  const TQnSocket listener = Listen(kAddressFamilyInet6, "::1", port);
  EXPECT_GT(port, 0);
  const TQnSocket client = Connect(kAddressFamilyInet6, "::1", port);
  std::string peer_address;
  int peer_port = 0;
  const TQnSocket server = stack_.SocketAccept(listener, peer_address, peer_port);
  ASSERT_NE(server, kInvalidSocket);
  opened_.push_back(server);

  int family = 0, client_port = 0, server_port = 0;
  std::string client_address, server_address;
  stack_.SocketLocalName(client, family, client_address, client_port);
  EXPECT_EQ(family, kAddressFamilyInet6);
  EXPECT_EQ(client_address, "::1");
  EXPECT_EQ(peer_address, "::1");
  // The port that accept reports for the peer must be the one the client sees as its own local
  // port.
  EXPECT_EQ(peer_port, client_port);
  stack_.SocketPeerName(client, family, server_address, server_port);
  EXPECT_EQ(server_address, "::1");
  EXPECT_EQ(server_port, port);

  SendAll(stack_, client, "hello");
  EXPECT_EQ(ReceiveExactly(stack_, server, 5), "hello");
}

// An IPv6 socket also takes IPv4 peers (the wildcard "::" serves both
// families); such a peer is named as an IPv4 socket would name it, so that
// both kinds of listener see the same client the same way. Shown on the mapped
// loopback address, so that nothing listens beyond this machine.
TEST_F(IPv6StackTest, TakesIPv4PeersAndNamesThemByTheirDottedAddress) {
  const TQnSocket wildcard =
      stack_.NewSocket(kSocketTypeStream, kProtocolDefault, kAddressFamilyInet6);
  opened_.push_back(wildcard);
  // Empty text means the wildcard when binding. This socket never listens; it is only asked for
  // its name.
  ASSERT_EQ(stack_.SocketBind(wildcard, kAddressFamilyInet6, "", 0), 0);
  int family = 0, port = 0;
  std::string address;
  stack_.SocketLocalName(wildcard, family, address, port);
  EXPECT_EQ(address, "::");
  EXPECT_EQ(family, kAddressFamilyInet6);

  // The listener is an IPv6 socket, but its mapped address is reached by the plain IPv4 client
  // below.
  const TQnSocket listener = Listen(kAddressFamilyInet6, "::ffff:127.0.0.1", port);
  const TQnSocket client = Connect(kAddressFamilyInet, "127.0.0.1", port);
  std::string peer_address;
  int peer_port = 0;
  const TQnSocket server = stack_.SocketAccept(listener, peer_address, peer_port);
  ASSERT_NE(server, kInvalidSocket);
  opened_.push_back(server);
  EXPECT_EQ(peer_address, "127.0.0.1");
  int local_port = 0;
  stack_.SocketLocalName(server, family, address, local_port);
  // The accepted socket belongs to an IPv6 listener, yet it is reported as IPv4 along with its
  // dotted address, so callers must not assume the listener's family.
  EXPECT_EQ(family, kAddressFamilyInet);
  EXPECT_EQ(address, "127.0.0.1");
  EXPECT_EQ(local_port, port);
  stack_.SocketPeerName(server, family, address, peer_port);
  EXPECT_EQ(address, "127.0.0.1");
  SendAll(stack_, client, "x");
  EXPECT_EQ(ReceiveExactly(stack_, server, 1), "x");
}

TEST_F(IPv6StackTest, CarriesDatagramsWithTheSendersAddress) {
  const TQnSocket receiver = stack_.NewSocket(kSocketTypeDatagram, 0, kAddressFamilyInet6);
  const TQnSocket sender = stack_.NewSocket(kSocketTypeDatagram, 0, kAddressFamilyInet6);
  // Stored before the asserts, which leave the test at once when they fail.
  opened_.insert(opened_.end(), {receiver, sender});
  ASSERT_EQ(stack_.SocketBind(receiver, kAddressFamilyInet6, "::1", 0), 0);
  // Binding the sender too gives it a known port before it sends, to compare with the one the
  // receiver reports.
  ASSERT_EQ(stack_.SocketBind(sender, kAddressFamilyInet6, "::1", 0), 0);
  int family, receiver_port, sender_port;
  std::string address;
  stack_.SocketLocalName(receiver, family, address, receiver_port);
  stack_.SocketLocalName(sender, family, address, sender_port);

  ASSERT_EQ(stack_.SocketSendTo(sender, "ping", 4, 0, "::1", receiver_port), 4);
  char buffer[16];
  std::string from;
  int from_port = 0;
  // One call returns one whole datagram: 4 bytes, although the buffer holds 16. No NUL is added,
  // so the text is built with its length.
  ASSERT_EQ(stack_.SocketReceiveFrom(receiver, buffer, sizeof buffer, 0, from, from_port), 4);
  EXPECT_EQ(std::string(buffer, 4), "ping");
  EXPECT_EQ(from, "::1");
  EXPECT_EQ(from_port, sender_port);
}

TEST_F(IPv6StackTest, TextThatIsNoIPv6AddressRaisesTheConversionError) {
  const TQnSocket socket =
      stack_.NewSocket(kSocketTypeStream, kProtocolDefault, kAddressFamilyInet6);
  opened_.push_back(socket);
  // Malformed text, an IPv4 address and a host name are all refused alike, with no look-up and no
  // mapping to IPv6. The same socket serves each round because the failed conversion leaves it
  // unbound.
  for (const char* text : {"::g", "127.0.0.1", "host"}) {
    try {
      stack_.SocketBind(socket, kAddressFamilyInet6, text, 0);
      ADD_FAILURE() << text << ": no error raised";
    } catch (const EConvertError& error) {
      EXPECT_EQ(error.what(), "'" + std::string(text) + "' is not a valid IPv6 address");
    }
  }
  // Empty text is the wildcard for bind only; a connect needs a real address.
  EXPECT_THROW(stack_.SocketConnect(socket, kAddressFamilyInet6, "", 21), EConvertError);
}

}  // namespace
