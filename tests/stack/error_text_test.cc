/*
 * Covers the path from a failed socket call to its error: the text for each number, the decision
 * in CheckResult whether a failure is ignored or raised, and the number it records. FailingStack
 * stands in for the system by failing with a chosen number and counting how often the error is
 * read. CheckResult has to run on the thread that made the failing call, because the recorded
 * number is kept per thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>

#include "platform/exceptions.h"
#include "stack/stack_posix.h"
#include "stack/stack_wrapper.h"

namespace {

TEST(ErrorTextTest, FormatsEveryNumberOfTheTableByteForByte) {
  struct Case {
    int number;
    const char* text;
  };
  // The expected text is built from both fields: 10004 gives "Socket Error # 10004", CR LF, then
  // "Interrupted system call.". A number without an entry keeps the first line and the CR LF.
  const Case kCases[] = {
      {10004, "Interrupted system call."},
      {10009, "Bad file number."},
      {10013, "Access denied."},
      {10014, "Bad address."},
      {10022, "Invalid argument."},
      {10024, "Too many open files."},
      {10035, "Operation would block. "},  // the trailing blank belongs to it
      {10036, "Operation now in progress."},
      {10037, "Operation already in progress."},
      {10038, "Socket operation on non-socket."},
      {10039, "Destination address required."},
      {10040, "Message too long."},
      {10041, "Protocol wrong type for socket."},
      {10042, "Bad protocol option."},
      {10043, "Protocol not supported."},
      {10044, "Socket type not supported."},
      {10045, "Operation not supported on socket."},
      {10046, "Protocol family not supported."},
      {10047, "Address family not supported by protocol family."},
      {10048, "Address already in use."},
      {10049, "Cannot assign requested address."},
      {10050, "Network is down."},
      {10051, "Network is unreachable."},
      {10052, "Net dropped connection or reset."},
      {10053, "Software caused connection abort."},
      {10054, "Connection reset by peer."},
      {10055, "No buffer space available."},
      {10056, "Socket is already connected."},
      {10057, "Socket is not connected."},
      {10058, "Cannot send or receive after socket is closed."},
      {10059, "Too many references, cannot splice."},
      {10060, "Connection timed out."},
      {10061, "Connection refused."},
      {10062, "Too many levels of symbolic links."},
      {10063, "File name too long."},
      {10064, "Host is down."},
      {10065, "No route to host."},
      {10066, "Directory not empty"},  // no full stop
      {11001, "Host not found."},
      // Numbers outside the table have an empty text.
      {0, ""},
      {10003, ""},
      {10067, ""},
      {10093, ""},
      {11002, ""},
      {-1, ""},
  };
  TQnStackPosix stack;
  for (const Case& c : kCases) {
    EXPECT_EQ(stack.ErrorText(c.number),
              "Socket Error # " + std::to_string(c.number) + "\r\n" + c.text)
        << c.number;
  }
}

TEST(ErrorTextTest, LeavesHostNotFoundToTheSystemStack) {
  // The common table stops at 10066; the POSIX stack adds the look-up failure.
  TQnStackWrapper common_only;
  // The qualified name bypasses virtual dispatch, so the base version runs on an object whose own
  // override knows more numbers.
  EXPECT_EQ(common_only.TQnStack::ErrorText(11001), "Socket Error # 11001\r\n");
  EXPECT_EQ(common_only.ErrorText(11001), "Socket Error # 11001\r\nHost not found.");
}

// Fails the next calls with a chosen number and counts reads of the error.
class FailingStack : public TQnStackWrapper {
 public:
  int fail_with = 0;
  std::atomic<int> error_reads{0};

  // NewSocket gets its socket through this call, so setting `fail_with` is enough to make it fail.
  TQnSocket SocketOpen(int, int, int) override { return Fail(fail_with); }
  // Counts the read, then leaves the answer to the wrapper.
  int LastSocketError() override {
    ++error_reads;
    return TQnStackWrapper::LastSocketError();
  }
  // Lets a test produce a failure directly, without going through a socket call.
  int FailNow(int number) { return Fail(number); }
};

TEST(CheckResultTest, ReturnsFalseForAResultOtherThanMinusOneWithoutReadingTheError) {
  FailingStack stack;
  // -2 is in the list to show that only -1 means failure, not just any negative result.
  for (int result : {0, 5, -2}) {
    EXPECT_FALSE(stack.CheckResult(result, {kSocketErrorAddressInUse})) << result;
  }
  // The error number has a meaning only after a failure, so a successful result must not cause a
  // read.
  EXPECT_EQ(stack.error_reads, 0);
}

TEST(CheckResultTest, ReturnsTrueForAnIgnoredNumberAndRecordsIt) {
  FailingStack stack;
  int result = stack.FailNow(kSocketErrorAddressInUse);
  EXPECT_TRUE(stack.CheckResult(result, {kSocketErrorInterrupted, kSocketErrorAddressInUse}));
  EXPECT_EQ(stack.LastErrorNumber(), kSocketErrorAddressInUse);
}

TEST(CheckResultTest, RaisesSocketErrorForANumberNotIgnored) {
  FailingStack stack;
  // Ignoring nothing and ignoring some other number must both raise.
  for (std::initializer_list<int> ignored :
       {std::initializer_list<int>{}, std::initializer_list<int>{kSocketErrorAddressInUse}}) {
    int result = stack.FailNow(kSocketErrorConnectionReset);
    try {
      stack.CheckResult(result, ignored);
      ADD_FAILURE() << "no error raised";
    } catch (const EQnSocketError& error) {
      EXPECT_EQ(error.ErrorNumber(), kSocketErrorConnectionReset);
      EXPECT_STREQ(error.what(), "Socket Error # 10054\r\nConnection reset by peer.");
    }
    // The number is recorded before the error is raised, so it can still be read after the catch.
    EXPECT_EQ(stack.LastErrorNumber(), kSocketErrorConnectionReset);
  }
}

TEST(CheckResultTest, KeepsTheRecordedNumberPerThread) {
  // Each thread fails, waits until the other has failed too, and must still
  // read back its own number.
  FailingStack stack;
  // Without this meeting point one thread could finish before the other fails, and a number shared
  // by both would pass unnoticed.
  std::latch both_failed(2);
  auto run = [&](int number, int& seen) {
    // The number is in its own ignore list, so CheckResult returns instead of raising; an
    // exception leaving a std::thread function would end the whole program.
    stack.CheckResult(stack.FailNow(number), {number});
    both_failed.arrive_and_wait();
    seen = stack.LastErrorNumber();
  };
  int seen_a = 0, seen_b = 0;
  // std::thread copies its arguments, so the output needs std::ref to reach the local variable.
  std::thread a(run, kSocketErrorConnectionReset, std::ref(seen_a));
  std::thread b(run, kSocketErrorShutdown, std::ref(seen_b));
  a.join();
  b.join();
  // Read only after both joins, which make the writes of the threads visible here.
  EXPECT_EQ(seen_a, kSocketErrorConnectionReset);
  EXPECT_EQ(seen_b, kSocketErrorShutdown);
}

TEST(NewSocketTest, RaisesInvalidSocketWhenNoneCanBeMade) {
  FailingStack stack;
  stack.fail_with = kSocketErrorTooManyOpenFiles;
  try {
    stack.NewSocket(kSocketTypeStream, kProtocolDefault);
    ADD_FAILURE() << "no error raised";
  } catch (const EQnInvalidSocket& error) {
    // The text is fixed: the number that caused the failure does not appear in it.
    EXPECT_STREQ(error.what(), "Cannot allocate socket.");
  }
}

}  // namespace
