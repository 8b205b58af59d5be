/*
 * Runs SocketSelect on loopback sockets and checks both its result and what it leaves in the
 * lists. The lists carry data both ways: the caller fills them and the call overwrites them, so
 * the tests build or copy a list before each call. The result counts ready sockets, with 0 for a
 * time-out and -1 for a failure whose number is in LastSocketError. A list that is too long raises
 * an exception instead.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/exceptions.h"
#include "stack/stack_posix.h"
#include "tests/stack/loopback.h"

namespace {

using SocketSelectTest = TLoopbackTest;

TEST_F(SocketSelectTest, RefillsEachListWithItsReadySocketsOnly) {
  TConnectedPair quiet = Pair();
  TConnectedPair busy = Pair();
  // Sent before the select, because the writable quiet.client would end the wait at once, with or
  // without this byte.
  SendAll(stack_, busy.client, "x");

  std::vector<TQnSocket> read = {quiet.server, busy.server};
  std::vector<TQnSocket> write = {quiet.client};
  // One readable and one writable socket add up to 2.
  EXPECT_EQ(stack_.SocketSelect(&read, &write, nullptr, kSelectNoLimit), 2);
  EXPECT_EQ(read, std::vector<TQnSocket>{busy.server});
  EXPECT_EQ(write, std::vector<TQnSocket>{quiet.client});
}

TEST_F(SocketSelectTest, ReturnsZeroAndEmptiesTheListsOnTimeOut) {
  TConnectedPair pair = Pair();
  for (int timeout : {0, 20}) {
    // Built anew in each round, since the previous select has emptied the lists.
    std::vector<TQnSocket> read = {pair.server};
    std::vector<TQnSocket> error = {pair.server};
    EXPECT_EQ(stack_.SocketSelect(&read, nullptr, &error, timeout), 0) << timeout;
    EXPECT_TRUE(read.empty());
    EXPECT_TRUE(error.empty());
  }
}

TEST_F(SocketSelectTest, ReportsThePeersCloseAsReadable) {
  TConnectedPair pair = Pair();
  stack_.SocketShutdown(pair.client, kShutdownSend);
  std::vector<TQnSocket> read = {pair.server};
  EXPECT_EQ(stack_.SocketSelect(&read, nullptr, nullptr, kSelectNoLimit), 1);
  char byte;
  // Receiving 0 shows that the socket was readable because of the end of the stream, not because
  // of data.
  EXPECT_EQ(stack_.SocketReceive(pair.server, &byte, 1, 0), 0);
}

TEST_F(SocketSelectTest, WaitsOnSixtyFourSocketsAndRefusesSixtyFiveBeforeWaiting) {
  std::vector<TQnSocket> sockets = Unconnected(64);
  std::vector<TQnSocket> read = sockets;
  // Unconnected stream sockets report a hang-up, so all 64 are ready.
  EXPECT_EQ(stack_.SocketSelect(&read, nullptr, nullptr, 0), 64);

  sockets.push_back(Unconnected(1).front());
  for (int list = 0; list < 3; ++list) {
    std::vector<TQnSocket> too_many = sockets;
    // Each round puts the 65 sockets into one list and leaves the other two null, so the limit is
    // proved for each list separately.
    std::vector<TQnSocket>* lists[3] = {nullptr, nullptr, nullptr};
    lists[list] = &too_many;
    try {
      // Without the limit this would wait for ever.
      stack_.SocketSelect(lists[0], lists[1], lists[2], kSelectNoLimit);
      ADD_FAILURE() << "no error raised for list " << list;
    } catch (const EQnStackSetSizeExceeded& error) {
      EXPECT_STREQ(error.what(), "Set Size Exceeded.");
    }
  }
}

TEST_F(SocketSelectTest, FailsForClosedSocketsBadTimeOutsAndEmptyLists) {
  TConnectedPair pair = Pair();
  TQnSocket closed = stack_.NewSocket(kSocketTypeStream, kProtocolDefault);
  stack_.SocketClose(closed);

  struct Case {
    std::vector<TQnSocket> read;
    int timeout;
    int number;
  };
  // One closed socket fails the whole call even beside an open one. A time-out of -1 does not mean
  // "no limit", and an empty list fails at once instead of counting as a time-out.
  const Case kCases[] = {
      {{pair.server, closed}, 0, kSocketErrorNotSocket},
      {{pair.server}, -1, kSocketErrorInvalidArgument},
      {{}, 0, kSocketErrorInvalidArgument},
  };
  for (const Case& c : kCases) {
    std::vector<TQnSocket> read = c.read;
    EXPECT_EQ(stack_.SocketSelect(&read, nullptr, nullptr, c.timeout), -1);
    EXPECT_EQ(stack_.LastSocketError(), c.number);
    EXPECT_TRUE(read.empty());
  }
}

TEST_F(SocketSelectTest, WaitsOnDescriptorsAboveTheOldSetLimit) {
  // Push the system descriptor numbers past 1023, where a classic select set ends.
  Unconnected(1100 - OpenDescriptorCount());
  // New descriptors take the lowest free numbers, so the pair comes after the fill: with 10 open
  // before, 1090 sockets are added. The process's descriptor limit must leave room for this.
  TConnectedPair pair = Pair();
  SendAll(stack_, pair.client, "high");
  std::vector<TQnSocket> read = {pair.server};
  EXPECT_EQ(stack_.SocketSelect(&read, nullptr, nullptr, kSelectNoLimit), 1);
  EXPECT_EQ(ReceiveExactly(stack_, pair.server, 4), "high");
}

}  // namespace
