/*
 * Checks that an intercept can rewrite blocks in both directions and that it follows the
 * connection's life. Two tests send real bytes over a loopback pair while a callback replaces the
 * block in place. Another drives a chain of two intercepts directly, and the last covers dropping
 * and destruction.
 */
#include "net/connection_intercept.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/tcp_connection.h"
#include "platform/memory_stream.h"
#include "tests/net/loopback.h"

namespace {

// Replaces a stream's content by `text`.
void Replace(TStream& stream, const std::string& text) {
  // Emptied first, because a shorter text would leave the old tail: 3 bytes written over 20 would
  // keep 17.
  stream.SetSize(0);
  stream.SetPosition(0);
  stream.Write(text.data(), static_cast<int64_t>(text.size()));
}

TEST(InterceptTest, ReceivedBlockShrunkByTheInterceptIsAllThatIsBuffered) {
  LoopbackPair pair;
  TQnConnectionIntercept intercept;
  intercept.OnReceive = [](TQnConnectionIntercept*, TStream& stream) {
    EXPECT_EQ(stream.Position(), 0);
    Replace(stream, "ok\n");
  };
  pair.Connection().SetIntercept(&intercept);
  pair.PeerSend("a much longer block\n");
  // The 20 bytes received became the 3 of "ok\n", and ReadLine drops the line end, so the buffer
  // must then be empty.
  EXPECT_EQ(pair.Connection().ReadLine(), "ok");
  EXPECT_EQ(pair.Connection().PendingInput().Size(), 0);
}

TEST(InterceptTest, SentBytesAreWhatTheInterceptLeaves) {
  LoopbackPair pair;
  TQnConnectionIntercept intercept;
  intercept.OnSend = [](TQnConnectionIntercept*, TStream& stream) {
    // The text is copied out before Replace empties the stream. The read does not seek, so it
    // relies on the block arriving at position 0.
    std::string text(static_cast<size_t>(stream.Size()), '\0');
    stream.Read(text.data(), stream.Size());
    Replace(stream, "[" + text + "]");
  };
  pair.Connection().SetIntercept(&intercept);
  pair.Connection().WriteText("abc");
  // Three bytes were written and five arrive: the length sent is the stream's, not the caller's.
  EXPECT_EQ(pair.PeerReceive(5), "[abc]");
}

TEST(InterceptTest, InnerInterceptSitsNearerTheSocket) {
  std::vector<std::string> order;
  TQnConnectionIntercept outer;
  auto inner = std::make_unique<TQnConnectionIntercept>();
  outer.SetInnerIntercept(inner.get());
  outer.OnReceive = [&](TQnConnectionIntercept*, TStream&) { order.push_back("outer receive"); };
  inner->OnReceive = [&](TQnConnectionIntercept*, TStream&) { order.push_back("inner receive"); };
  outer.OnSend = [&](TQnConnectionIntercept*, TStream&) { order.push_back("outer send"); };
  inner->OnSend = [&](TQnConnectionIntercept*, TStream&) { order.push_back("inner send"); };
  outer.OnConnect = [&](TQnConnectionIntercept*) { order.push_back("outer connect"); };
  inner->OnConnect = [&](TQnConnectionIntercept*) { order.push_back("inner connect"); };
  outer.OnDisconnect = [&](TQnConnectionIntercept*) { order.push_back("outer disconnect"); };
  inner->OnDisconnect = [&](TQnConnectionIntercept*) { order.push_back("inner disconnect"); };

  TMemoryStream block("x");
  outer.FilterIncoming(block);
  outer.FilterOutgoing(block);
  // Attaching to no connection still fires the connect callbacks, so the order can be checked
  // without a socket.
  outer.AttachTo(nullptr);
  outer.Detach();
  // Incoming data and disconnects run from inner to outer; outgoing data and connects run from
  // outer to inner.
  EXPECT_EQ(order, (std::vector<std::string>{"inner receive", "outer receive", "outer send",
                                             "inner send", "outer connect", "inner connect",
                                             "inner disconnect", "outer disconnect"}));
  inner.reset();
  EXPECT_EQ(outer.InnerIntercept(), nullptr) << "a destroyed inner intercept was kept";
}

TEST(InterceptTest, DropDetachesAndADestroyedInterceptIsForgotten) {
  LoopbackPair pair;
  auto intercept = std::make_unique<TQnConnectionIntercept>();
  int detached = 0;
  intercept->OnDisconnect = [&](TQnConnectionIntercept*) { ++detached; };
  // Attached by hand, so that the drop below has an attachment to undo.
  intercept->AttachTo(&pair.Connection());
  pair.Connection().SetIntercept(intercept.get());
  EXPECT_EQ(intercept->AttachedConnection(), &pair.Connection());
  pair.Connection().DropSocket();
  EXPECT_EQ(detached, 1);
  EXPECT_EQ(intercept->AttachedConnection(), nullptr);
  intercept.reset();
  EXPECT_EQ(pair.Connection().Intercept(), nullptr);
}

}  // namespace
