/*
 * Checks how the two buffers hand out bytes from the front, what they report and when they let
 * memory go. The managed buffer is also checked for its consumed offset, for positions that ignore
 * consumed bytes and for space that is reserved first and committed later.
 */
#include <string>

#include <gtest/gtest.h>

#include "net/managed_buffer.h"
#include "net/simple_buffer.h"
#include "platform/exceptions.h"

namespace {

TEST(SimpleBufferTest, TakeTextConsumesFromTheFrontAndReports) {
  TQnSimpleBuffer buffer;
  buffer.Append("hello world", 11);
  int64_t consumed = 0;
  buffer.OnConsumed = [&](TQnSimpleBuffer* sender, int64_t count) {
    EXPECT_EQ(sender, &buffer);
    consumed += count;
  };
  EXPECT_EQ(buffer.TakeText(6), "hello ");
  EXPECT_EQ(buffer.DataString(), "world");
  EXPECT_THROW(buffer.TakeText(6), EQnNotEnoughDataInBuffer);
  EXPECT_EQ(buffer.DataString(), "world") << "a failed take removed bytes";
  EXPECT_EQ(buffer.TakeText(5), "world");
  // 6 + 5 bytes; the failed take in between reported nothing.
  EXPECT_EQ(consumed, 11);
  EXPECT_EQ(buffer.Memory(), nullptr) << "an emptied buffer keeps its memory";
}

TEST(ManagedBufferTest, ConsumesByAdvancingAndCompactsPastTheThreshold) {
  TQnManagedBuffer buffer;
  buffer.SetCompactThreshold(8);
  buffer.Append("0123456789abcdef", 16);
  const char* memory = buffer.Memory();

  EXPECT_EQ(buffer.TakeText(5), "01234");
  EXPECT_EQ(buffer.ConsumedCount(), 5);
  EXPECT_EQ(buffer.Memory(), memory) << "consuming moved memory";
  EXPECT_EQ(buffer.Size(), 11);
  EXPECT_EQ(std::string(buffer.UnreadStart(), 3), "567");

  // 5 + 3 reaches the threshold of 8, which is enough to compact; the 5 before it was not.
  buffer.Discard(3);  // 8 consumed: the tail moves to the front
  EXPECT_EQ(buffer.ConsumedCount(), 0);
  EXPECT_EQ(std::string(buffer.Memory(), 8), "89abcdef");

  buffer.Append("gh", 2);
  EXPECT_EQ(buffer.TakeText(10), "89abcdefgh");
  EXPECT_EQ(buffer.Memory(), nullptr) << "consuming everything keeps memory";
}

TEST(ManagedBufferTest, PositionsAndSizeCountFromTheFirstUnreadByte) {
  TQnManagedBuffer buffer;
  buffer.Append("abcdef", 6);
  buffer.Discard(2);
  EXPECT_EQ(buffer.Size(), 4);
  EXPECT_EQ(buffer.Seek(0, TSeekOrigin::soEnd), 4);
  EXPECT_EQ(buffer.Seek(-10, TSeekOrigin::soCurrent), 0);
  char read[2];
  // Read starts at the position the clamped seek left, 0, and consumes nothing: "cd" is still
  // there for the TakeText below.
  ASSERT_EQ(buffer.Read(read, 2), 2);
  EXPECT_EQ(std::string(read, 2), "cd");
  // Cuts the end, not the front: of the unread "cdef" only the "f" goes.
  buffer.SetSize(3);
  EXPECT_EQ(buffer.TakeText(3), "cde");
  EXPECT_THROW(buffer.Discard(1), EQnNotEnoughDataInBuffer);
}

TEST(ManagedBufferTest, ReservedSpaceCountsOnlyWhenCommitted) {
  TQnManagedBuffer buffer;
  buffer.Append("ab", 2);
  char* space = buffer.ReserveSpace(100);
  space[0] = 'c';
  EXPECT_EQ(buffer.Size(), 2);
  // Only 1 of the 100 reserved bytes becomes content, placed right after "ab".
  buffer.CommitSpace(1);
  EXPECT_EQ(buffer.TakeText(3), "abc");
}

}  // namespace
