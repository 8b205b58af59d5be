// Socket handles and the data endpoints over IPv6 (::1).

#include <gtest/gtest.h>

#include <string>

#include "net/simple_server.h"
#include "net/socket_handle.h"
#include "net/tcp_client.h"
#include "tests/net/loopback.h"

namespace {

class IPv6EndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TQnSocketHandle probe;
    probe.OpenSocket(kSocketTypeStream, kProtocolDefault, kAddressFamilyInet6);
    probe.SetIP("::1");
    probe.SetPort(0);
    if (!probe.AttemptBind()) GTEST_SKIP() << "this machine cannot bind ::1";
  }
  TQnStackUser stack_user_;
};

TEST_F(IPv6EndpointTest, HandlesBindConnectAndAcceptNamingBothEnds) {
  TQnSocketHandle listener;
  listener.OpenSocket(kSocketTypeStream, kProtocolDefault, kAddressFamilyInet6);
  EXPECT_EQ(listener.Family(), kAddressFamilyInet6);
  listener.SetIP("0:0::1");  // read back in the stack's own form
  listener.SetPort(0);
  listener.BindLocal();
  EXPECT_EQ(listener.IP(), "::1");
  EXPECT_GT(listener.Port(), 0);
  listener.StartListen(4);

  TQnSocketHandle client;
  client.OpenSocket(kSocketTypeStream, kProtocolDefault, kAddressFamilyInet6);
  client.SetRemote("::1", listener.Port());
  ASSERT_NE(client.ConnectRemote(client.Family()), kSocketError);
  EXPECT_EQ(client.IP(), "::1");
  EXPECT_EQ(client.RemotePort(), listener.Port());

  TQnSocketHandle accepted;
  ASSERT_TRUE(accepted.AcceptOn(listener.SocketHandle(), listener.IP(), listener.Port()));
  EXPECT_EQ(accepted.IP(), "::1");
  EXPECT_EQ(accepted.Port(), listener.Port());
  EXPECT_EQ(accepted.RemoteIP(), "::1");
  EXPECT_EQ(accepted.RemotePort(), client.Port());
}

// What a passive and an active data connection over IPv6 do: the endpoint
// listens on the address the control connection was reached at, the client
// connects to an IPv6 host text.
TEST_F(IPv6EndpointTest, PassiveEndpointAndClientMoveDataOverIPv6) {
  TQnSimpleServer server;
  server.SetBoundIP("::1");
  server.StartListening();
  const int port = server.ListenBinding()->Port();
  EXPECT_EQ(server.ListenBinding()->Family(), kAddressFamilyInet6);
  EXPECT_EQ(server.ListenBinding()->IP(), "::1");

  TQnTCPClient client;
  client.SetHost("::1");
  client.SetPort(port);
  client.OpenConnection();
  ASSERT_TRUE(server.WaitForClient(5000));
  EXPECT_EQ(server.ListenBinding()->RemoteIP(), "::1");

  server.WriteLine("over six");
  server.CloseConnection();
  client.SetReadTimeout(5000);
  EXPECT_EQ(client.ReadUntilClosed(), "over six\r\n");
  client.CloseConnection();
}

}  // namespace
