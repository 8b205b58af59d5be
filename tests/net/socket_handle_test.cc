/*
 * Exercises TQnSocketHandle and its binding list on loopback sockets: binding, accepting, waiting,
 * and releasing a socket while another thread is blocked on it. A handle is used in a fixed order:
 * open the socket, set addresses and ports, bind or connect, then read the resulting addresses
 * back. The range tests first occupy three neighbouring ports with other handles and free chosen
 * ones, so that the outcome of a bind is known beforehand.
 */
#include "net/socket_handle.h"

#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/exceptions.h"
#include "stack/stack.h"
#include "tests/net/fault_stack.h"
#include "tests/net/loopback.h"

namespace {

// Binds `handle` to 127.0.0.1:`port`; false when the port is taken.
bool Occupy(TQnSocketHandle& handle, int port) {
  // The socket must exist before it can be bound. A taken port gives false instead of an
  // exception, which lets HoldThreePorts go on with another base.
  handle.OpenSocket();
  handle.SetIP("127.0.0.1");
  handle.SetPort(port);
  return handle.AttemptBind();
}

// Three consecutive ports, each held by one of `holders` (so nobody else takes
// them); returns the lowest.
int HoldThreePorts(std::vector<std::unique_ptr<TQnSocketHandle>>& holders) {
  std::mt19937 random(std::random_device{}());
  for (int attempt = 0; attempt < 50; ++attempt) {
    // The base lies between 20000 and 49999, so the highest port tried is 50001 and stays within
    // the 16-bit range.
    const int base = 20000 + static_cast<int>(random() % 30000);
    // Handles from a failed attempt have to go first; otherwise holders[i] would no longer be the
    // one that holds base + i, which the tests rely on.
    holders.clear();
    bool all = true;
    for (int port = base; port < base + 3 && all; ++port) {
      holders.push_back(std::make_unique<TQnSocketHandle>());
      all = Occupy(*holders.back(), port);
    }
    if (all) return base;
  }
  // FAIL() can be used only in functions returning void, so the failure is recorded this way and a
  // value is still returned.
  ADD_FAILURE() << "no three free ports";
  return 0;
}

class SocketHandleTest : public ::testing::Test {
 protected:
  // As a fixture member it is built before the test body and destroyed after it, so it outlives
  // the handles declared in a test.
  TQnStackUser stack_user_;
};

TEST_F(SocketHandleTest, FixedPortIgnoresTheRange) {
  std::vector<std::unique_ptr<TQnSocketHandle>> holders;
  const int base = HoldThreePorts(holders);
  // Only the middle port is freed, and the fixed port names it. The ends of the range stay taken.
  holders[1]->ReleaseSocket();
  TQnSocketHandle handle;
  handle.OpenSocket();
  handle.SetIP("127.0.0.1");
  handle.SetPort(base + 1);
  handle.SetClientPortMin(base);
  handle.SetClientPortMax(base + 2);
  handle.BindLocal();
  EXPECT_EQ(handle.Port(), base + 1);
}

TEST_F(SocketHandleTest, RangeIsScannedFromTheTopDown) {
  std::vector<std::unique_ptr<TQnSocketHandle>> holders;
  const int base = HoldThreePorts(holders);
  // The top stays taken, the two below are free: the scan keeps the middle one.
  holders[0]->ReleaseSocket();
  holders[1]->ReleaseSocket();
  TQnSocketHandle handle;
  handle.OpenSocket();
  handle.SetIP("127.0.0.1");
  // No fixed port is set, which is what brings the range into play. The scan fails on base + 2 and
  // binds base + 1; a scan from the bottom would have ended at base instead.
  handle.SetClientPortMin(base);
  handle.SetClientPortMax(base + 2);
  handle.BindLocal();
  EXPECT_EQ(handle.Port(), base + 1);
}

TEST_F(SocketHandleTest, ExhaustedRangeRaisesAndLeavesPortAtTheBottom) {
  std::vector<std::unique_ptr<TQnSocketHandle>> holders;
  const int base = HoldThreePorts(holders);
  // All three holders keep their ports, so the scan tries base + 2, base + 1 and base, and then
  // has nothing left.
  TQnSocketHandle handle;
  handle.OpenSocket();
  handle.SetIP("127.0.0.1");
  handle.SetClientPortMin(base);
  handle.SetClientPortMax(base + 2);
  try {
    handle.BindLocal();
    FAIL() << "bound in a full range";
  } catch (const EQnCanNotBindPortInRange& error) {
    EXPECT_EQ(std::string(error.what()),
              "Can not bind in port range (" + std::to_string(base) + " - " +
                  std::to_string(base + 2) + ")");
  }
  // Port still shows the last candidate tried, so after this error it does not mean that the
  // handle is bound there.
  EXPECT_EQ(handle.Port(), base);
  EXPECT_TRUE(handle.HasSocket());  // the caller releases it
}

TEST_F(SocketHandleTest, InvertedRangeRaisesBeforeAnyBind) {
  TQnSocketHandle handle;
  handle.OpenSocket();
  handle.SetClientPortMin(6000);
  handle.SetClientPortMax(5000);
  try {
    handle.BindLocal();
    FAIL() << "bound with an inverted range";
  } catch (const EQnInvalidPortRange& error) {
    EXPECT_STREQ(error.what(), "Invalid Port Range (6000 - 5000)");
  }
  // Reads the address back from the socket itself; a socket that was never bound reports port 0.
  handle.RefreshLocal();
  EXPECT_EQ(handle.Port(), 0) << "the socket was bound";
}

TEST_F(SocketHandleTest, FixedPortInUseRaisesCouldNotBind) {
  TQnSocketHandle holder;
  ListenOnLoopback(holder);
  TQnSocketHandle handle;
  handle.OpenSocket();
  handle.SetIP("127.0.0.1");
  handle.SetPort(holder.Port());
  EXPECT_THROW(
      {
        try {
          handle.BindLocal();
        } catch (const EQnCouldNotBindSocket& error) {
          EXPECT_STREQ(error.what(),
                       "Could not bind socket. Address and port are already in use.");
          // The inner handler checks the text, and throwing again lets EXPECT_THROW check the
          // type; without this it would see no exception.
          throw;
        }
      },
      EQnCouldNotBindSocket);
}

TEST_F(SocketHandleTest, BindReadsBackAnyAddressAndTheChosenPort) {
  TQnSocketHandle handle;
  handle.OpenSocket();
  handle.SetClientPortMax(5000);  // one end of the range alone is no range
  handle.BindLocal();
  // With no address set the bind covers all interfaces, and with no port set the system picks one.
  // BindLocal stores both results in the handle.
  EXPECT_EQ(handle.IP(), "0.0.0.0");
  EXPECT_GT(handle.Port(), 0);
}

TEST_F(SocketHandleTest, AddressThatIsNoNumberRaisesTheConversionError) {
  TQnSocketHandle handle;
  handle.OpenSocket();
  // The setter takes the text as it is; it is converted only when the bind needs the number.
  handle.SetIP("127.0.x.1");
  EXPECT_THROW(handle.BindLocal(), EConvertError);
}

TEST_F(SocketHandleTest, AcceptNamesBothEnds) {
  TQnSocketHandle listener;
  ListenOnLoopback(listener);
  TQnSocketHandle client;
  client.OpenSocket();
  client.SetRemote("127.0.0.1", listener.Port());
  // Connecting before accepting works on one thread because the system completes the connection in
  // the listener's queue. ConnectRemote reports failure by its return value rather than by
  // raising.
  ASSERT_NE(client.ConnectRemote(kAddressFamilyInet), kSocketError);

  TQnSocketHandle accepted;
  ASSERT_TRUE(accepted.AcceptOn(listener.SocketHandle()));
  EXPECT_TRUE(accepted.HasSocket());
  EXPECT_EQ(accepted.IP(), "127.0.0.1");
  // The accepted socket shares the listener's local port, so only the remote port tells
  // connections apart; it has to equal the client's own local port.
  EXPECT_EQ(accepted.Port(), listener.Port());
  EXPECT_EQ(accepted.RemoteIP(), "127.0.0.1");
  EXPECT_EQ(accepted.RemotePort(), client.Port());
  EXPECT_EQ(client.RemotePort(), listener.Port());
}

TEST_F(SocketHandleTest, ReleaseFromAnotherThreadEndsABlockedAccept) {
  TQnSocketHandle listener;
  ListenOnLoopback(listener);
  TQnSocketHandle accepted;
  // Starts as true so that the check below proves AcceptOn returned false. It is read only after
  // the join, when the other thread can no longer write it.
  bool result = true;
  std::thread acceptor([&] { result = accepted.AcceptOn(listener.SocketHandle()); });
  // Gives the other thread time to block in the accept, so the release has something to wake.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  listener.ReleaseSocket();
  acceptor.join();
  EXPECT_FALSE(result);
  EXPECT_FALSE(accepted.HasSocket());
}

// A connected pair of bare handles.
struct HandlePair {
  // The listener comes first because the client needs its port. EXPECT_TRUE is used since ASSERT
  // macros return from the function, which a constructor does not allow.
  HandlePair() {
    ListenOnLoopback(listener);
    client.OpenSocket();
    client.SetRemote("127.0.0.1", listener.Port());
    StackInstance()->CheckResult(client.ConnectRemote(kAddressFamilyInet));
    EXPECT_TRUE(server.AcceptOn(listener.SocketHandle()));
  }
  TQnSocketHandle listener, client, server;
};

TEST_F(SocketHandleTest, ReleaseFromAnotherThreadWakesWaitAndReceive) {
  HandlePair pair;
  std::thread waiter([&] {
    // The wait has no limit, so if the release did not wake it the join below would hang.
    EXPECT_THROW(pair.server.WaitReadable(kSelectNoLimit), EQnConnClosedGracefully);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  pair.server.ReleaseSocket();
  waiter.join();

  // Starts at 1, the result of a successful receive, so only a receive that ended without data
  // passes. Either 0 or an error value is accepted.
  int received = 1;
  char byte;
  std::thread receiver([&] { received = pair.client.ReceiveBytes(&byte, 1, 0); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  pair.client.ReleaseSocket();
  receiver.join();
  EXPECT_LE(received, 0);
}

TEST_F(SocketHandleTest, WaitReadableReportsDataAndTimeOut) {
  HandlePair pair;
  EXPECT_FALSE(pair.server.WaitReadable(0));
  ASSERT_EQ(pair.client.SendBytes("x", 1, 0), 1);
  EXPECT_TRUE(pair.server.WaitReadable(5000));
  // Waiting does not consume the byte, so a second poll, this time by socket number alone, still
  // finds it.
  EXPECT_TRUE(TQnSocketHandle::WaitSocketReadable(pair.server.SocketHandle(), 0));
}

TEST_F(SocketHandleTest, WaitReadableAfterReleaseRaisesAtOnce) {
  HandlePair pair;
  pair.server.ReleaseSocket();
  EXPECT_THROW(pair.server.WaitReadable(kSelectNoLimit), EQnConnClosedGracefully);
  // The number outlives the socket, so it says nothing about whether the handle is still open.
  EXPECT_NE(pair.server.SocketHandle(), kInvalidSocket) << "the old number is kept";
}

TEST_F(SocketHandleTest, TakeSocketHandsTheSocketOverOnce) {
  HandlePair pair;
  const TQnSocket socket = pair.server.TakeSocket();
  // Ownership moves to the caller here: the handle reports no socket, and a second take yields the
  // invalid value.
  EXPECT_NE(socket, kInvalidSocket);
  EXPECT_FALSE(pair.server.HasSocket());
  EXPECT_EQ(pair.server.TakeSocket(), kInvalidSocket);
  pair.server.ReleaseSocket();  // no longer touches it
  ASSERT_EQ(pair.client.SendBytes("x", 1, 0), 1);
  EXPECT_TRUE(TQnSocketHandle::WaitSocketReadable(socket, 5000)) << "the socket was closed";
  // The test now owns the socket and must close it itself.
  EXPECT_EQ(StackInstance()->SocketClose(socket), 0);
}

TEST(SocketHandleReleaseTest, ClosesOnceHoweverOften) {
  ScopedFaultStack faults;
  TQnSocketHandle handle;
  handle.OpenSocket();
  handle.ReleaseSocket();
  // The repeat must not reach the stack, because the system may already have given the same number
  // to another socket.
  handle.ReleaseSocket();
  EXPECT_EQ(faults.Stack().closes.load(), 1);

  handle.OpenSocket();
  // The number is fetched before the reset so that the test can close the socket afterwards; with
  // false, ResetAddresses leaves that to the caller.
  const TQnSocket socket = handle.SocketHandle();
  handle.ResetAddresses(false);
  EXPECT_EQ(faults.Stack().closes.load(), 1) << "ResetAddresses closed the socket";
  EXPECT_EQ(StackInstance()->SocketClose(socket), 0);
}

TEST_F(SocketHandleTest, BindingsGetTheDefaultPortAndCopyAddressesOnly) {
  TQnSocketHandles bindings;
  // The default is set before AddBinding, which hands it to the new binding. The address has no
  // default and starts empty.
  bindings.SetDefaultPort(2121);
  TQnSocketHandle& binding = bindings.AddBinding();
  EXPECT_EQ(binding.Port(), 2121);
  EXPECT_EQ(binding.IP(), "");
  binding.SetIP("10.0.0.1");
  binding.SetClientPortMin(5000);
  binding.SetClientPortMax(5010);

  TQnSocketHandles copy;
  // Address and port arrive in the copy, while the client range of 5000 to 5010 does not and reads
  // 0 there.
  copy.Assign(bindings);
  ASSERT_EQ(copy.Count(), 1);
  EXPECT_EQ(copy.BindingAt(0).IP(), "10.0.0.1");
  EXPECT_EQ(copy.BindingAt(0).Port(), 2121);
  EXPECT_EQ(copy.BindingAt(0).ClientPortMin(), 0);
  EXPECT_FALSE(copy.BindingAt(0).HasSocket());
}

}  // namespace
