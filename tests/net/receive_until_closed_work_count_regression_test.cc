// A receive until the peer closes, into a stream the kernel cannot write to,
// left the bytes that arrived with the close out of its work count: an upload
// smaller than the receive buffer counted 0.

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "net/tcp_connection.h"
#include "platform/memory_stream.h"
#include "tests/net/loopback.h"

namespace {

TEST(ReceiveUntilClosedWorkCountTest, CountsEveryByteUpToTheClose) {
  for (const size_t size : {size_t{0}, size_t{10}, size_t{70000}, size_t{3 << 20}}) {
    LoopbackPair pair;
    TQnTCPConnection& connection = pair.Connection();
    connection.SetRecvBufferSize(1 << 20);
    int64_t total = 0;
    connection.OnWork = [&](TQnComponent*, TWorkMode, int64_t count) { total = count; };
    const std::string content(size, 'x');
    std::thread sender([&] {
      pair.PeerSend(content);
      pair.PeerClose();
    });
    TMemoryStream stream;
    connection.ReceiveStream(stream, -1, /*until_closed=*/true);
    sender.join();
    EXPECT_EQ(stream.Size(), static_cast<int64_t>(size));
    EXPECT_EQ(total, static_cast<int64_t>(size)) << size;
    EXPECT_EQ(connection.WorkCount(wmRead), static_cast<int64_t>(size)) << size;
  }
}

}  // namespace
