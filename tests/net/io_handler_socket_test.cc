/*
 * Checks the socket I/O handler's open and closed states and the ways a connect can end.
 * PrepareTransport comes before the first connect and provides the binding the tests inspect. The
 * targets are a listener, a bound port that does not listen, and a fault stack whose connect
 * hangs; the last argument of ConnectTo sets the wait and affects which exception a failure
 * raises.
 */
#include "net/io_handler_socket.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/exceptions.h"
#include "tests/net/fault_stack.h"
#include "tests/net/loopback.h"

namespace {

struct StatusLog {
  std::vector<std::string> texts;
  void Attach(TQnComponent& component) {
    component.OnStatus = [this](TQnComponent*, TQnStatus, const std::string& text) {
      texts.push_back(text);
    };
  }
};

TEST(IOHandlerSocketTest, ClosedHandlerRefusesToReceiveAndSend) {
  TQnIOHandlerSocket handler;
  char byte = 0;
  EXPECT_FALSE(handler.IsOpen());
  EXPECT_THROW(handler.ReceiveSome(&byte, 1), EQnClosedSocket);
  handler.PrepareTransport();
  // The socket is opened by hand, so the handler counts as open without any connect.
  handler.SocketBinding()->OpenSocket();
  EXPECT_TRUE(handler.IsOpen());
  handler.CloseTransport();
  try {
    handler.SendSome(&byte, 1);
    FAIL() << "sent on a closed handler";
  } catch (const EQnClosedSocket& error) {
    EXPECT_STREQ(error.what(), "Disconnected.");
  }
  // Waiting on a closed handler raises a different type than receiving or sending on it.
  EXPECT_THROW(handler.WaitForData(0), EQnConnClosedGracefully);
}

class ConnectToTest : public ::testing::Test {
 protected:
  void SetUp() override { ListenOnLoopback(listener_); }
  TQnStackUser user_;
  TQnSocketHandle listener_;
};

TEST_F(ConnectToTest, PlainConnectToADottedAddressReportsOnlyConnecting) {
  for (const int wait : {0, -1}) {
    TQnIOHandlerSocket handler;
    StatusLog log;
    log.Attach(handler);
    handler.SetUseNagle(false);
    handler.PrepareTransport();
    handler.ConnectTo("127.0.0.1", listener_.Port(), "", 0, 0, 0, wait);
    EXPECT_TRUE(handler.IsOpen());
    EXPECT_EQ(handler.SocketBinding()->RemotePort(), listener_.Port());
    EXPECT_EQ(handler.SocketBinding()->IP(), "127.0.0.1");
    // An address in dotted form needs no lookup, so no resolving status comes first.
    EXPECT_EQ(log.texts, std::vector<std::string>{"Connecting to 127.0.0.1."});
  }
}

TEST_F(ConnectToTest, HostNameIsResolvedFirst) {
  TQnIOHandlerSocket handler;
  StatusLog log;
  log.Attach(handler);
  handler.PrepareTransport();
  handler.ConnectTo("LocalHost", listener_.Port(), "", 0, 0, 0, 2000);
  EXPECT_TRUE(handler.IsOpen());
  // The resolving text keeps the caller's spelling, while the connecting text shows the address
  // found.
  EXPECT_EQ(log.texts, (std::vector<std::string>{"Resolving hostname LocalHost.",
                                                 "Connecting to 127.0.0.1."}));
}

TEST_F(ConnectToTest, RefusedConnectRaisesPlainlyOrFromTheConnectThread) {
  // Holding the port also keeps another process from listening on it during the test.
  TQnSocketHandle closed_port;  // bound but not listening: connects are refused
  closed_port.OpenSocket();
  closed_port.SetIP("127.0.0.1");
  closed_port.BindLocal();
  TQnIOHandlerSocket handler;
  handler.PrepareTransport();
  try {
    handler.ConnectTo("127.0.0.1", closed_port.Port(), "", 0, 0, 0, 0);
    FAIL() << "connected to a closed port";
  } catch (const EQnSocketError& error) {
    EXPECT_EQ(error.ErrorNumber(), kSocketErrorConnectionRefused);
  }
  EXPECT_TRUE(handler.IsOpen()) << "the caller closes the socket of a failed connect";
  try {
    // The socket is still open after the first failure, so the same handler tries again without a
    // new PrepareTransport.
    handler.ConnectTo("127.0.0.1", closed_port.Port(), "", 0, 0, 0, kSelectNoLimit);
    FAIL() << "connected to a closed port";
  } catch (const EQnConnectException& error) {
    EXPECT_STREQ(error.what(), "Socket Error # 10061\r\nConnection refused.");
  }
}

TEST(TimedConnectTest, ConnectThatDoesNotFinishInTimeIsClosedAndRaises) {
  ScopedFaultStack faults;
  faults.Stack().connect_hangs = true;
  TQnIOHandlerSocket handler;
  handler.PrepareTransport();
  try {
    // The fault stack holds the connect for up to 5 s, so the 50 ms run out first. Closing the
    // socket then releases the held connect.
    handler.ConnectTo("127.0.0.1", 9, "", 0, 0, 0, 50);
    FAIL() << "the hanging connect succeeded";
  } catch (const EQnConnectTimeout& error) {
    EXPECT_STREQ(error.what(), "Connect timed out.");
  }
  // Unlike a refused connect, a timed-out one leaves the handler closed.
  EXPECT_FALSE(handler.IsOpen());
  EXPECT_EQ(faults.Stack().connects.load(), 1);
}

}  // namespace
