/*
 * Feeds raw reply lines from the peer and checks how the connection gathers them into LastReply,
 * from which codes are compared and errors raised. A reply is read up to its last line and no
 * further, so several replies sent in one block are taken one call at a time.
 */
#include <string>

#include <gtest/gtest.h>

#include "net/rfc_reply.h"
#include "net/tcp_connection.h"
#include "platform/exceptions.h"
#include "tests/net/loopback.h"

namespace {

TEST(ReadReplyTest, CollectsAMultiLineReplyUpToItsLastLine) {
  LoopbackPair pair;
  // The leading blank line is skipped. "211x" does not end the reply because no blank follows the
  // code; "211 end" does, which leaves "220 next" for the second call.
  pair.PeerSend("\r\n211-Features:\r\n SIZE\r\n211x not the end\r\n211 end\r\n220 next\r\n");
  pair.Connection().ReadReply();
  const TQnRFCReply& reply = pair.Connection().LastReply();
  EXPECT_EQ(reply.NumericCode(), 211);
  ASSERT_EQ(reply.Text().Count(), 4);
  EXPECT_EQ(reply.Text()[0], "Features:");
  EXPECT_EQ(reply.Text()[3], "end");
  EXPECT_EQ(pair.Connection().ReadReplyExpecting({220}), 220);
}

TEST(ReadReplyTest, ShortLineEndsAMultiLineReply) {
  LoopbackPair pair;
  // "ok" is too short to hold a code and a separator, so it ends the reply instead of leaving the
  // reader waiting for a "230 " line.
  pair.PeerSend("230-Welcome\r\nok\r\n");
  pair.Connection().ReadReply();
  EXPECT_EQ(pair.Connection().LastReply().Text().Count(), 2);
}

TEST(ReadReplyTest, UnexpectedCodeRaisesWithTheReplyText) {
  LoopbackPair pair;
  pair.PeerSend("550-No such file\r\n550 here\r\n");
  try {
    pair.Connection().ReadReplyExpecting({150, 125});
    FAIL() << "an unexpected code passed";
  } catch (const EQnProtocolReplyError& error) {
    EXPECT_EQ(error.ReplyErrorCode(), 550);
    EXPECT_STREQ(error.what(), "No such file\r\nhere\r\n");
  }
  EXPECT_EQ(pair.Connection().CheckReplyCode(550, {}), 550) << "an empty list allows every code";
  EXPECT_THROW(pair.Connection().RaiseReplyErrorAs<EQnTCPConnectionError>(),
               EQnTCPConnectionError);
}

TEST(ReadReplyTest, SendCommandWritesTheLineAndReadsTheAnswer) {
  LoopbackPair pair;
  // The answer is queued before the command is sent, so one thread can play both ends without
  // blocking.
  pair.PeerSend("331 Password required\r\n");
  EXPECT_EQ(pair.Connection().SendCommand("USER anna", {331}), 331);
  // Nine characters of command plus the CR LF that SendCommand adds make 11.
  EXPECT_EQ(pair.PeerReceive(11), "USER anna\r\n");
}

}  // namespace
