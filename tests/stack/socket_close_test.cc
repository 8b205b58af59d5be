#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "stack/stack_posix.h"
#include "tests/stack/loopback.h"

// Closing a socket from another thread wakes the thread blocked on it at once,
// and the closed value never reaches a socket opened afterwards.

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

struct Outcome {
  int result = 0;
  int error = 0;
};

class SocketCloseTest : public ::testing::Test {
 protected:
  void SetUp() override { baseline_descriptors_ = OpenDescriptorCount(); }
  void TearDown() override {
    for (TQnSocket socket : opened_) stack_.SocketClose(socket);
    // Every system socket, also those closed while a call was in flight.
    EXPECT_EQ(OpenDescriptorCount(), baseline_descriptors_);
  }

  TConnectedPair Pair() {
    TConnectedPair pair = ConnectOnLoopback(stack_);
    opened_.push_back(pair.client);
    opened_.push_back(pair.server);
    return pair;
  }

  // Runs `call` on a thread, checks that it blocks, closes `socket` from this
  // thread and returns what the call gave once woken.
  template <class Call>
  Outcome CloseUnder(TQnSocket socket, Call call) {
    std::future<Outcome> woken = std::async(std::launch::async, [this, call] {
      Outcome outcome;
      outcome.result = call();
      outcome.error = stack_.LastSocketError();
      return outcome;
    });
    EXPECT_EQ(woken.wait_for(milliseconds(100)), std::future_status::timeout)
        << "the call did not block";
    EXPECT_EQ(stack_.SocketClose(socket), 0);
    // A deadline against a hang, not a measure of speed.
    EXPECT_EQ(woken.wait_for(seconds(20)), std::future_status::ready) << "the close did not wake it";
    return woken.get();
  }

  TQnStackPosix stack_;
  std::vector<TQnSocket> opened_;
  int baseline_descriptors_ = 0;
};

TEST_F(SocketCloseTest, WakesABlockedAcceptWithNotASocket) {
  TListener listener = ListenOnLoopback(stack_);
  Outcome outcome = CloseUnder(listener.socket, [&] {
    std::string address;
    int port;
    return stack_.SocketAccept(listener.socket, address, port);
  });
  EXPECT_EQ(outcome.result, kInvalidSocket);
  EXPECT_TRUE(outcome.error == kSocketErrorNotSocket || outcome.error == kSocketErrorInterrupted)
      << outcome.error;
}

TEST_F(SocketCloseTest, WakesABlockedSelectWithNotASocket) {
  TConnectedPair pair = Pair();
  std::vector<TQnSocket> read = {pair.server};
  Outcome outcome = CloseUnder(pair.server, [&] {
    return stack_.SocketSelect(&read, nullptr, nullptr, kSelectNoLimit);
  });
  EXPECT_EQ(outcome.result, -1);
  EXPECT_EQ(outcome.error, kSocketErrorNotSocket);
  EXPECT_TRUE(read.empty());
}

TEST_F(SocketCloseTest, WakesABlockedListenerSelect) {
  TListener listener = ListenOnLoopback(stack_);
  std::vector<TQnSocket> read = {listener.socket};
  Outcome outcome = CloseUnder(listener.socket, [&] {
    return stack_.SocketSelect(&read, nullptr, nullptr, kSelectNoLimit);
  });
  EXPECT_EQ(outcome.result, -1);
  EXPECT_EQ(outcome.error, kSocketErrorNotSocket);
}

TEST_F(SocketCloseTest, EndsABlockedReceiveAsAClosedConnection) {
  TConnectedPair pair = Pair();
  Outcome outcome = CloseUnder(pair.server, [&] {
    char buffer[16];
    return stack_.SocketReceive(pair.server, buffer, sizeof buffer, 0);
  });
  EXPECT_EQ(outcome.result, 0);
  char byte;
  EXPECT_EQ(stack_.SocketReceive(pair.server, &byte, 1, 0), -1);
  EXPECT_EQ(stack_.LastSocketError(), kSocketErrorNotSocket);
}

TEST_F(SocketCloseTest, EndsABlockedSendAndRefusesTheNextOne) {
  TConnectedPair pair = Pair();
  int small = 4096;
  stack_.SocketSetOption(pair.client, kLevelSocket, kOptionSendBuffer, &small, sizeof small);
  // The peer reads nothing, so a large send fills both buffers and blocks.
  std::string large(64 << 20, 'x');
  Outcome outcome = CloseUnder(pair.client, [&] {
    return stack_.SocketSend(pair.client, large.data(), static_cast<int>(large.size()), 0);
  });
  // What had gone out before the close is reported, or the send after shutdown.
  if (outcome.result == -1) {
    EXPECT_EQ(outcome.error, kSocketErrorShutdown);
  } else {
    EXPECT_LT(outcome.result, static_cast<int>(large.size()));
  }
  EXPECT_EQ(stack_.SocketSend(pair.client, "y", 1, 0), -1);
  EXPECT_EQ(stack_.LastSocketError(), kSocketErrorNotSocket);
}

TEST_F(SocketCloseTest, WakesABlockedConnectWithNotASocket) {
  // A listener whose queue is full drops further handshakes, so a connect then
  // waits for retransmissions. How many fit before that is the kernel's affair:
  // connect until one blocks.
  TListener listener = ListenOnLoopback(stack_, 0);
  opened_.push_back(listener.socket);
  for (int attempt = 0; attempt < 8; ++attempt) {
    TQnSocket socket = stack_.NewSocket(kSocketTypeStream, kProtocolDefault);
    std::future<Outcome> connect = std::async(std::launch::async, [&, socket] {
      Outcome outcome;
      outcome.result = stack_.SocketConnect(socket, kAddressFamilyInet, "127.0.0.1", listener.port);
      outcome.error = stack_.LastSocketError();
      return outcome;
    });
    if (connect.wait_for(milliseconds(200)) == std::future_status::ready) {
      ASSERT_EQ(connect.get().result, 0);  // queued
      opened_.push_back(socket);
      continue;
    }
    EXPECT_EQ(stack_.SocketClose(socket), 0);
    ASSERT_EQ(connect.wait_for(seconds(20)), std::future_status::ready);
    Outcome outcome = connect.get();
    EXPECT_EQ(outcome.result, -1);
    EXPECT_TRUE(outcome.error == kSocketErrorNotSocket || outcome.error == kSocketErrorBadHandle)
        << outcome.error;
    return;
  }
  FAIL() << "no connect blocked";
}

TEST_F(SocketCloseTest, NeverLetsAClosedValueReachASocketOpenedLater) {
  TConnectedPair old_pair = Pair();
  std::atomic<bool> new_sockets_done{false};
  // A careless caller that keeps using its value after the close, while new
  // sockets (which may get the same system descriptor number) carry traffic.
  std::future<std::vector<Outcome>> stale = std::async(std::launch::async, [&] {
    std::vector<Outcome> seen;
    char buffer[64];
    for (int round = 0; round < 1'000'000 && !new_sockets_done.load(); ++round) {
      Outcome outcome;
      switch (round % 3) {
        case 0:
          outcome.result = stack_.SocketReceive(old_pair.server, buffer, sizeof buffer, 0);
          break;
        case 1:
          outcome.result = stack_.SocketSend(old_pair.server, "stale", 5, 0);
          break;
        default: {
          std::vector<TQnSocket> read = {old_pair.server};
          outcome.result = stack_.SocketSelect(&read, nullptr, nullptr, kSelectNoLimit);
        }
      }
      outcome.error = stack_.LastSocketError();
      if (round == 0 || outcome.result != -1 || outcome.error != kSocketErrorNotSocket)
        seen.push_back(outcome);
    }
    return seen;
  });
  ASSERT_EQ(stale.wait_for(milliseconds(100)), std::future_status::timeout);
  stack_.SocketClose(old_pair.server);

  for (int i = 0; i < 50; ++i) {
    TConnectedPair fresh = Pair();
    std::string text = "fresh " + std::to_string(i);
    SendAll(stack_, fresh.client, text);
    EXPECT_EQ(ReceiveExactly(stack_, fresh.server, text.size()), text);
    stack_.SocketShutdown(fresh.server, kShutdownSend);
    char byte;
    EXPECT_EQ(stack_.SocketReceive(fresh.client, &byte, 1, 0), 0) << "stray bytes on " << i;
  }
  new_sockets_done.store(true);
  ASSERT_EQ(stale.wait_for(seconds(20)), std::future_status::ready);

  // Only the receive in flight at the close may end otherwise (with 0);
  // every later call failed without touching a system socket.
  std::vector<Outcome> unexpected = stale.get();
  ASSERT_LE(unexpected.size(), 1u);
  if (!unexpected.empty()) {
    EXPECT_EQ(unexpected.front().result, 0);
  }
}

}  // namespace
