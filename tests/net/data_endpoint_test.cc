#include <atomic>
#include <functional>
#include <memory>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/simple_server.h"
#include "net/tcp_client.h"
#include "platform/exceptions.h"
#include "tests/net/fault_stack.h"
#include "tests/net/loopback.h"

namespace {

// A raw client connecting to 127.0.0.1:`port`; the connect's result.
int ConnectRaw(TQnSocketHandle& client, int port) {
  client.OpenSocket();
  client.SetRemote("127.0.0.1", port);
  return client.ConnectRemote(kAddressFamilyInet);
}

TEST(SimpleServerTest, AcceptsOnePeerOnTheAnnouncedPortAndRefusesTheNext) {
  TQnSimpleServer server;
  server.SetBoundIP("127.0.0.1");
  server.StartListening();
  ASSERT_NE(server.ListenBinding(), nullptr);
  const int port = server.ListenBinding()->Port();
  EXPECT_GT(port, 0);
  EXPECT_EQ(server.ListenSocket(), server.ListenBinding()->SocketHandle());

  TQnSocketHandle first;
  ASSERT_NE(ConnectRaw(first, port), kSocketError);
  ASSERT_TRUE(server.WaitForClient(5000));
  // Taking the peer gives up the listening socket, which is why the second connect below is
  // refused.
  EXPECT_EQ(server.ListenSocket(), kInvalidSocket);
  // The binding now stands for the accepted connection, so its remote port is the local port the
  // system gave `first`.
  EXPECT_EQ(server.ListenBinding()->RemotePort(), first.Port());

  server.WriteLine("hello");
  char buffer[16];
  ASSERT_TRUE(first.WaitReadable(5000));
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(first.ReceiveBytes(buffer, sizeof buffer, 0))),
            "hello\r\n");

  TQnSocketHandle second;
  EXPECT_EQ(ConnectRaw(second, port), kSocketError) << "a second peer reached the endpoint";
  // Read straight after the failed connect, because a later socket call may overwrite the last
  // error.
  EXPECT_EQ(StackInstance()->LastSocketError(), kSocketErrorConnectionRefused);

  server.CloseConnection();
  EXPECT_NE(server.IOHandler(), nullptr) << "the endpoint's own handler was freed";
  EXPECT_FALSE(server.IsConnected());
}

// A peer from another address than the allowed one is closed at once, and the
// endpoint still takes the allowed peer, whether it was waiting already or
// comes during the wait.
TEST(SimpleServerTest, SendsAwayPeersOfAnotherAddress) {
  // With true, the stranger is turned away by a look of its own before the client connects. With
  // false, both are queued and a single WaitForClient has to pass over the stranger and return the
  // client.
  for (bool waiting : {true, false}) {
    TQnSimpleServer server;
    server.SetBoundIP("127.0.0.1");
    server.SetAllowedPeerIP("127.0.0.1");
    server.StartListening();
    const int port = server.ListenBinding()->Port();
    TQnSocketHandle stranger;
    stranger.OpenSocket();
    // A second loopback address gives the stranger another source address on the same machine;
    // port 0 lets the system choose its port.
    stranger.SetIP("127.0.0.2");
    stranger.SetPort(0);
    stranger.BindLocal();
    stranger.SetRemote("127.0.0.1", port);
    // The connect succeeds even for a peer that is not allowed: the kernel completes it, and the
    // address is judged only when the endpoint accepts.
    ASSERT_NE(stranger.ConnectRemote(kAddressFamilyInet), kSocketError);
    if (waiting) {
      // Sent away during the look; nobody else waits, so none is taken.
      EXPECT_FALSE(server.AcceptWaitingPeer());
      EXPECT_TRUE(server.IsListening());
    }
    TQnSocketHandle client;
    ASSERT_NE(ConnectRaw(client, port), kSocketError);
    ASSERT_TRUE(waiting ? server.AcceptWaitingPeer() : server.WaitForClient(5000)) << waiting;
    ASSERT_TRUE(stranger.WaitReadable(5000));
    char byte = 0;
    // A receive of 0 bytes means an orderly close. Waiting for readability first keeps this call
    // from blocking.
    EXPECT_EQ(stranger.ReceiveBytes(&byte, 1, 0), 0) << "the stranger was not closed";
    EXPECT_EQ(server.ListenBinding()->RemotePort(), client.Port());
    EXPECT_EQ(server.ListenBinding()->IP(), "127.0.0.1");
    server.CloseConnection();
  }
}

// The accepted connection names its local end, whether the endpoint listened
// on one address or on all of them; a peer that is already waiting is taken
// without a wait, and without one the endpoint goes on listening. The
// listening socket goes with CloseSpentListener.
TEST(SimpleServerTest, TakesAWaitingPeerAndNamesBothEnds) {
  for (const char* bound_ip : {"127.0.0.1", ""}) {
    TQnSimpleServer server;
    server.SetBoundIP(bound_ip);
    server.StartListening();
    const int port = server.ListenBinding()->Port();
    // Nobody has connected yet, so the look returns false and must leave the listening socket in
    // place.
    EXPECT_FALSE(server.AcceptWaitingPeer()) << bound_ip;
    EXPECT_TRUE(server.IsListening()) << bound_ip;
    EXPECT_NE(server.ListenSocket(), kInvalidSocket) << bound_ip;

    TQnSocketHandle peer;
    ASSERT_NE(ConnectRaw(peer, port), kSocketError);
    bool taken = false;
    for (int i = 0; i < 500 && !taken; ++i) {  // the kernel queues the connection at once
      taken = server.AcceptWaitingPeer();
    }
    ASSERT_TRUE(taken) << bound_ip;
    EXPECT_EQ(server.ListenSocket(), kInvalidSocket) << bound_ip;
    EXPECT_EQ(server.ListenBinding()->IP(), "127.0.0.1") << bound_ip;
    // An accepted TCP socket shares the listener's local port, so the number is the same before
    // and after the accept.
    EXPECT_EQ(server.ListenBinding()->Port(), port) << bound_ip;
    EXPECT_EQ(server.ListenBinding()->RemotePort(), peer.Port()) << bound_ip;
    server.WriteLine("taken");
    char buffer[16];
    ASSERT_TRUE(peer.WaitReadable(5000));
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(peer.ReceiveBytes(buffer, sizeof buffer, 0))),
              "taken\r\n");
    server.CloseSpentListener();
    TQnSocketHandle late;
    EXPECT_EQ(ConnectRaw(late, port), kSocketError) << bound_ip << ": nothing listens any more";
  }
}

TEST(SimpleServerTest, WaitWithoutStartListensFirst) {
  TQnSimpleServer server;
  int port = 0;
  {
    // The inner scope ends the probe before the endpoint binds the same number; a port still held
    // would fail the bind, as in PortInUseFailsTheStartAndLeavesNoHandler.
    TQnSocketHandle probe;  // a port that is free now
    ListenOnLoopback(probe);
    port = probe.Port();
  }
  server.SetBoundIP("127.0.0.1");
  server.SetBoundPort(port);
  // WaitForClient both starts the listening and blocks this thread, so the client needs its own
  // thread and a port known beforehand. It retries about every 2 ms for up to 5 s.
  std::thread client_thread([port] {
    TQnSocketHandle client;
    // Refused until the endpoint listens.
    EXPECT_TRUE(WaitFor([&] { return ConnectRaw(client, port) != kSocketError; }));
  });
  EXPECT_TRUE(server.WaitForClient(5000));
  client_thread.join();
  EXPECT_TRUE(server.IsConnected());
}

TEST(SimpleServerTest, CancelledBeforeTheWaitReturnsAtOnceAndClosesTheListener) {
  ScopedFaultStack faults;
  TQnSimpleServer server;
  server.SetBoundIP("127.0.0.1");
  server.StartListening();
  const int port = server.ListenBinding()->Port();
  server.CancelWait();
  EXPECT_FALSE(server.WaitForClient());
  // No readiness check at all shows that the request was seen before the wait began to block.
  EXPECT_EQ(faults.Stack().selects.load(), 0);
  EXPECT_EQ(server.ListenSocket(), kInvalidSocket);
  TQnSocketHandle client;
  EXPECT_EQ(ConnectRaw(client, port), kSocketError);
  EXPECT_FALSE(server.WaitForClient()) << "the cancel request was forgotten";
  // Two waits in a row have honoured the same request; stopping is what clears it, and it removes
  // the handler too.
  server.StopListening();
  EXPECT_FALSE(server.CancelRequested());
  EXPECT_EQ(server.IOHandler(), nullptr);
}

// Ends a wait from another thread after 300 ms; the wait blocks in a few
// readiness checks meanwhile, not in a spinning loop.
class EndedWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<TQnSimpleServer>();
    server_->SetBoundIP("127.0.0.1");
    server_->StartListening();
  }
  void TearDown() override { server_.reset(); }
  // Whatever `end` captures by reference must live until Join. Each test has to call Join, since
  // destroying a joinable std::thread terminates the program.
  void EndLater(std::function<void()> end) {
    ender_ = std::thread([end] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      end();
    });
  }
  void Join() { ender_.join(); }
  // The bound is loose because the scheduler affects the exact count. A loop that polled without
  // blocking would pass 10 checks long before the 300 ms are over.
  void ExpectFewChecks() { EXPECT_LE(faults_.Stack().selects.load(), 10); }

  // Declared first so that it is built before the endpoint and destroyed after it; otherwise the
  // endpoint's calls would not be counted.
  ScopedFaultStack faults_;
  std::unique_ptr<TQnSimpleServer> server_;
  std::thread ender_;
};

TEST_F(EndedWaitTest, CancelWaitFromAnotherThread) {
  EndLater([this] { server_->CancelWait(); });
  EXPECT_FALSE(server_->WaitForClient());
  Join();
  ExpectFewChecks();
}

TEST_F(EndedWaitTest, DropFromAnotherThreadRaises) {
  EndLater([this] { server_->DropSocket(); });
  // A dropped socket ends the wait with an exception, whereas a cancel, a stop condition or a
  // timeout makes it return false.
  EXPECT_THROW(server_->WaitForClient(), EQnConnClosedGracefully);
  Join();
  EXPECT_EQ(server_->ListenSocket(), kInvalidSocket);
  ExpectFewChecks();
}

TEST_F(EndedWaitTest, StopConditionAndTimeOut) {
  std::atomic<bool> stop{false};
  EndLater([&stop] { stop = true; });
  // There is no time limit here, so the stop condition is the only thing that can end this wait.
  EXPECT_FALSE(server_->WaitForClient(kSelectNoLimit, [&stop] { return stop.load(); }));
  Join();
  ExpectFewChecks();

  // Restarting gives the timed wait a fresh listening socket, whatever the stopped wait left
  // behind.
  server_->StopListening();
  server_->StartListening();
  EXPECT_FALSE(server_->WaitForClient(100));
  EXPECT_EQ(server_->ListenSocket(), kInvalidSocket);
  // The listener is gone: a second wait on it fails instead of waiting.
  EXPECT_THROW(server_->WaitForClient(100), EQnConnClosedGracefully);
}

TEST(SimpleServerTest, PortInUseFailsTheStartAndLeavesNoHandler) {
  TQnStackUser user;
  TQnSocketHandle holder;
  ListenOnLoopback(holder);
  TQnSimpleServer server;
  server.SetBoundIP("127.0.0.1");
  server.SetBoundPort(holder.Port());
  EXPECT_THROW(server.StartListening(), EQnCouldNotBindSocket);
  // A start that fails at the bind has to undo its own setup, so the endpoint looks as if it had
  // never been started.
  EXPECT_EQ(server.IOHandler(), nullptr);
  EXPECT_EQ(server.ListenSocket(), kInvalidSocket);
  EXPECT_FALSE(server.IsListening());
}

class TCPClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ListenOnLoopback(listener_); }
  TQnStackUser user_;
  TQnSocketHandle listener_;
};

TEST_F(TCPClientTest, ConnectsOnceAndAgainAfterClosing) {
  TQnTCPClient client;
  client.SetHost("127.0.0.1");
  client.SetPort(listener_.Port());
  std::vector<std::string> statuses;
  int connected = 0;
  client.OnStatus = [&](TQnComponent*, TQnStatus, const std::string& text) {
    statuses.push_back(text);
  };
  client.OnConnected = [&](TQnComponent*) { ++connected; };
  client.OpenConnection();
  EXPECT_TRUE(client.IsConnected());
  EXPECT_TRUE(client.OwnsIOHandler());
  EXPECT_THROW(
      {
        try {
          // The inner catch checks the message and rethrows, so that the outer EXPECT_THROW can
          // still check the type.
          client.OpenConnection();
        } catch (const EQnAlreadyConnected& error) {
          EXPECT_STREQ(error.what(), "Already connected.");
          throw;
        }
      },
      EQnAlreadyConnected);
  client.CloseConnection();
  // Closing also lets go of the handler the client owned, so the next open has to work from none.
  EXPECT_EQ(client.IOHandler(), nullptr);
  client.OpenConnection();
  EXPECT_TRUE(client.IsConnected());
  EXPECT_EQ(connected, 2);
  // The refused second open adds no status: the six texts come from open, close and open again.
  EXPECT_EQ(statuses, (std::vector<std::string>{"Connecting to 127.0.0.1.", "Connected.",
                                                "Disconnecting.", "Disconnected.",
                                                "Connecting to 127.0.0.1.", "Connected."}));
}

TEST_F(TCPClientTest, RefusedConnectLeavesNoOpenSocket) {
  TQnTCPClient client;
  client.SetHost("127.0.0.1");
  client.SetPort(listener_.Port());
  // The port number is read before the release; afterwards nothing listens there and the connect
  // is refused.
  listener_.ReleaseSocket();
  EXPECT_THROW(client.OpenConnection(), EQnSocketError);
  EXPECT_FALSE(client.IsConnected());
}

TEST_F(TCPClientTest, BoundPortInUseFailsBeforeConnecting) {
  TQnTCPClient client;
  client.SetHost("127.0.0.1");
  client.SetPort(listener_.Port());
  // The client's local end is given the very address and port the listener holds, so the bind
  // fails first.
  client.SetBoundIP("127.0.0.1");
  client.SetBoundPort(listener_.Port());
  EXPECT_THROW(client.OpenConnection(), EQnCouldNotBindSocket);
  EXPECT_FALSE(client.IsConnected());
}

TEST_F(TCPClientTest, FetchAllReadsUntilThePeerClosesAndCloses) {
  TQnTCPClient client;
  client.SetHost("localhost");
  client.SetPort(listener_.Port());
  std::thread server([this] {
    // This handle dies with the thread function, which closes the connection. That close is what
    // lets FetchAll return.
    TQnSocketHandle accepted;
    ASSERT_TRUE(accepted.AcceptOn(listener_.SocketHandle()));
    ASSERT_EQ(accepted.SendBytes("listing\r\n", 9, 0), 9);
  });
  EXPECT_EQ(client.FetchAll(), "listing\r\n");
  server.join();
  EXPECT_EQ(client.IOHandler(), nullptr);
}

}  // namespace

namespace {

// The data channel's abort: the control thread drops the data connection at
// any moment while the transfer thread connects, moves data and closes.
TEST_F(TCPClientTest, DropFromAnotherThreadAtAnyMomentIsSafe) {
  std::atomic<bool> done{false};
  std::thread acceptor([&] {
    while (!done) {
      if (!TQnSocketHandle::WaitSocketReadable(listener_.SocketHandle(), 20)) continue;
      TQnSocketHandle accepted;
      if (accepted.AcceptOn(listener_.SocketHandle())) accepted.SendBytes("data", 4, 0);
    }
  });
  TQnTCPClient client;
  client.SetHost("127.0.0.1");
  client.SetPort(listener_.Port());
  std::thread dropper([&] {
    while (!done) {
      client.DropSocket();
      std::this_thread::yield();
    }
  });
  // A busy machine may leave the dropper without a processor for all of a
  // hundred short connections: the rounds go on until a drop has met one.
  constexpr int kRounds = 100;
  constexpr int kMostRounds = 100000;
  int failures = 0;
  int rounds = 0;
  for (; rounds < kMostRounds && (rounds < kRounds || failures == 0); ++rounds) {
    try {
      client.OpenConnection(-1);
      client.ReadUntilClosed();
    } catch (const EQnException&) {
      ++failures;
    }
    client.CloseConnection();
    EXPECT_EQ(client.IOHandler(), nullptr);
  }
  done = true;
  dropper.join();
  acceptor.join();
  EXPECT_GT(failures, 0) << "the drops met no connection in " << rounds << " rounds";
}

}  // namespace
