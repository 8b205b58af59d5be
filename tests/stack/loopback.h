#ifndef QNT_TESTS_STACK_LOOPBACK_H_
#define QNT_TESTS_STACK_LOOPBACK_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stack/stack_posix.h"

// Loopback fixtures for the stack's tests. Every step is checked with
// CheckResult, so a failure raises EQnSocketError into the test.

// A stream socket listening on 127.0.0.1 at a port the system chose.
struct TListener {
  TQnSocket socket = kInvalidSocket;
  int port = 0;
};
TListener ListenOnLoopback(TQnStack& stack, int queue_length = 16);

// Both ends of one loopback connection.
struct TConnectedPair {
  TQnSocket client = kInvalidSocket;
  TQnSocket server = kInvalidSocket;
};
TConnectedPair ConnectOnLoopback(TQnStack& stack);

// Sends all of `text` (looping over short sends).
void SendAll(TQnStack& stack, TQnSocket socket, const std::string& text);
// Receives until `length` bytes came or the peer closed.
std::string ReceiveExactly(TQnStack& stack, TQnSocket socket, size_t length);

// Whether this machine can bind an IPv6 socket to ::1; tests over IPv6 skip
// without it.
bool IPv6LoopbackAvailable(TQnStack& stack);

// The number of descriptors the process has open.
int OpenDescriptorCount();

// A fixture with a stack of its own; every socket it hands out is closed at the end.
class TLoopbackTest : public ::testing::Test {
 protected:
  void TearDown() override;
  TConnectedPair Pair();
  std::vector<TQnSocket> Unconnected(int count);

  TQnStackPosix stack_;
  std::vector<TQnSocket> opened_;
};

#endif  // QNT_TESTS_STACK_LOOPBACK_H_
