/*
 * Checks how system error codes and lookup failures become socket error numbers, first through the
 * two mapping functions alone and then through calls that fail on real sockets. Calls that return
 * -1 or kInvalidSocket leave their number in LastSocketError, which the last test reads right
 * after each failure. SocketPeerName raises EQnSocketError instead, and the number travels inside
 * it.
 */
#include "stack/posix_errors.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <cerrno>

#include "platform/exceptions.h"

#include "stack/stack_posix.h"
#include "tests/stack/loopback.h"

namespace {

TEST(SocketErrorFromErrnoTest, MapsSystemCodesOntoTheSocketNumbering) {
  struct Case {
    int error;
    int number;
  };
  // The mapping is not one to one: EPIPE and ESHUTDOWN both give 10058. EAGAIN and EWOULDBLOCK are
  // the same value on Linux, so they have to share 10035.
  const Case kCases[] = {
      {EINTR, 10004},        {EBADF, 10009},       {EACCES, 10013},
      {EINVAL, 10022},       {EMFILE, 10024},      {EAGAIN, 10035},
      {EWOULDBLOCK, 10035},  {EINPROGRESS, 10036}, {ENOTSOCK, 10038},
      {EADDRINUSE, 10048},   {EADDRNOTAVAIL, 10049}, {ENETUNREACH, 10051},
      {ECONNABORTED, 10053}, {ECONNRESET, 10054},  {ENOBUFS, 10055},
      {EISCONN, 10056},      {ENOTCONN, 10057},    {EPIPE, 10058},
      {ESHUTDOWN, 10058},    {ETIMEDOUT, 10060},   {ECONNREFUSED, 10061},
      {EHOSTUNREACH, 10065}, {ENOTEMPTY, 10066},
      // Without counterpart: passed on as it is.
      {ENOENT, ENOENT},
  };
  for (const Case& c : kCases) EXPECT_EQ(SocketErrorFromErrno(c.error), c.number) << c.error;
}

TEST(SocketErrorFromLookupTest, GivesHostNotFoundForANameThatDoesNotResolve) {
  EXPECT_EQ(SocketErrorFromLookup(EAI_NONAME, 0), 11001);
  EXPECT_EQ(SocketErrorFromLookup(EAI_NODATA, 0), 11001);
  EXPECT_EQ(SocketErrorFromLookup(EAI_AGAIN, 0), 11002);
  // EAI_SYSTEM means that the cause is in errno, so here the second argument decides the number.
  EXPECT_EQ(SocketErrorFromLookup(EAI_SYSTEM, ECONNREFUSED), 10061);
}

// Real calls report their failures in the socket numbering.
TEST(StackErrorsTest, ReportsRealFailuresInTheSocketNumbering) {
  TQnStackPosix stack;

  TListener taken = ListenOnLoopback(stack);
  // The failed bind leaves this socket without an address, so it can serve the connect below as
  // well.
  TQnSocket second = stack.NewSocket(kSocketTypeStream, kProtocolDefault);
  EXPECT_EQ(stack.SocketBind(second, kAddressFamilyInet, "127.0.0.1", taken.port), -1);
  EXPECT_EQ(stack.LastSocketError(), kSocketErrorAddressInUse);

  // Nobody listens any more on the port of a closed listener.
  stack.SocketClose(taken.socket);
  EXPECT_EQ(stack.SocketConnect(second, kAddressFamilyInet, "127.0.0.1", taken.port), -1);
  EXPECT_EQ(stack.LastSocketError(), kSocketErrorConnectionRefused);

  int family, port;
  std::string address;
  TQnSocket unconnected = stack.NewSocket(kSocketTypeStream, kProtocolDefault);
  // A catch block rather than EXPECT_THROW, because the number inside the error is checked too.
  try {
    stack.SocketPeerName(unconnected, family, address, port);
    ADD_FAILURE() << "no error raised";
  } catch (const EQnSocketError& error) {
    EXPECT_EQ(error.ErrorNumber(), kSocketErrorNotConnected);
  }

  // Four calls follow with one unacceptable argument each: family, type, option and shutdown
  // direction. Each number is read before the next failure replaces it.
  EXPECT_EQ(stack.SocketOpen(99, kSocketTypeStream, 0), kInvalidSocket);
  EXPECT_EQ(stack.LastSocketError(), kSocketErrorAddressFamilyNotSupported);
  EXPECT_EQ(stack.SocketOpen(kAddressFamilyInet, 3, 0), kInvalidSocket);
  EXPECT_EQ(stack.LastSocketError(), kSocketErrorSocketTypeNotSupported);
  int one = 1;
  EXPECT_EQ(stack.SocketSetOption(unconnected, kLevelSocket, 0x0020, &one, sizeof one), -1);
  EXPECT_EQ(stack.LastSocketError(), kSocketErrorBadProtocolOption);
  EXPECT_EQ(stack.SocketShutdown(unconnected, 7), -1);
  EXPECT_EQ(stack.LastSocketError(), kSocketErrorInvalidArgument);

  stack.SocketClose(second);
  stack.SocketClose(unconnected);
}

}  // namespace
