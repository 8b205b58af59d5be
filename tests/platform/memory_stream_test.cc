/*
 * Checks an in-memory stream through its public calls: reads, writes and seeks share one position,
 * while DataString shows the whole content wherever that position stands. The later tests turn to
 * ReadBuffer and WriteBuffer, which move an exact count, and to CopyFrom, where the source's
 * position can decide what is taken. Each test builds its own streams, so no state passes from one
 * to the next.
 */
#include "platform/memory_stream.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/exceptions.h"

namespace {

TEST(MemoryStreamTest, ReadsWritesAndSeeks) {
  TMemoryStream stream("hello");
  EXPECT_EQ(stream.Size(), 5);
  EXPECT_EQ(stream.Position(), 0);

  char buffer[8] = {};
  EXPECT_EQ(stream.Read(buffer, 3), 3);
  EXPECT_EQ(std::string(buffer, 3), "hel");
  EXPECT_EQ(stream.Read(buffer, 8), 2);  // only what is left
  EXPECT_EQ(stream.Read(buffer, 8), 0);  // at the end

  // Five bytes less four gives 1, so "EL" lands on bytes 1 and 2 and leaves the position at 3; one
  // step more gives 4, the last byte.
  EXPECT_EQ(stream.Seek(-4, TSeekOrigin::soEnd), 1);
  stream.WriteBuffer("EL", 2);
  EXPECT_EQ(stream.Seek(1, TSeekOrigin::soCurrent), 4);
  stream.WriteBuffer("O!", 2);  // overwrites one byte, appends one
  EXPECT_EQ(stream.DataString(), "hELlO!");
  EXPECT_EQ(stream.Seek(-10, TSeekOrigin::soBeginning), 0);  // never before the start
}

TEST(MemoryStreamTest, WritingPastTheEndFillsTheGapWithZeros) {
  TMemoryStream stream("ab");
  stream.SetPosition(5);
  // Position 5 lies beyond the two bytes held, so there is nothing to copy and the null buffer is
  // not written to.
  EXPECT_EQ(stream.Read(nullptr, 4), 0);
  stream.WriteBuffer("z", 1);
  // The length is passed because a string built from the literal alone would stop at its first
  // zero byte.
  EXPECT_EQ(stream.DataString(), std::string("ab\0\0\0z", 6));
}

TEST(MemoryStreamTest, SetSizeCutsOrExtendsAndKeepsThePositionInside) {
  TMemoryStream stream("abcdef");
  stream.SetPosition(6);
  stream.SetSize(3);
  EXPECT_EQ(stream.DataString(), "abc");
  EXPECT_EQ(stream.Position(), 3);
  stream.SetSize(5);
  EXPECT_EQ(stream.DataString(), std::string("abc\0\0", 5));
  EXPECT_EQ(stream.Position(), 3);
  stream.Clear();
  EXPECT_EQ(stream.Size(), 0);
  EXPECT_EQ(stream.Position(), 0);
  EXPECT_EQ(stream.DataString(), "");
}

TEST(MemoryStreamTest, GrowsAcrossManyAppendsWithoutLosingBytes) {
  TMemoryStream stream;
  std::string expected;
  for (int i = 0; i < 10000; ++i) {
    // 251 is prime, so the pattern does not line up with blocks of a power of two; a lost or
    // repeated block would show.
    const char byte = static_cast<char>(i % 251);
    stream.WriteBuffer(&byte, 1);
    expected += byte;
  }
  EXPECT_EQ(stream.DataString(), expected);
}

TEST(StreamBufferTest, ReadBufferAndWriteBufferMoveExactlyOrRaise) {
  TMemoryStream stream("abc");
  char buffer[4];
  stream.ReadBuffer(buffer, 3);
  EXPECT_EQ(std::string(buffer, 3), "abc");
  // Two bytes remain after position 1, so a request for three raises instead of returning a short
  // count.
  stream.SetPosition(1);
  EXPECT_THROW(stream.ReadBuffer(buffer, 3), EReadError);
  stream.WriteBuffer(buffer, 0);  // nothing to write is no error
}

TEST(StreamCopyTest, CopiesACountFromThePositionOrAllFromTheStart) {
  TMemoryStream source("0123456789");
  TMemoryStream target;
  source.SetPosition(4);
  EXPECT_EQ(target.CopyFrom(source, 3), 3);
  EXPECT_EQ(target.DataString(), "456");

  // The source's position is ignored here, but the target keeps its own, so the ten bytes follow
  // "456".
  EXPECT_EQ(target.CopyFrom(source, 0), 10);  // 0: the whole source
  EXPECT_EQ(target.DataString(), "4560123456789");

  source.SetPosition(8);
  EXPECT_THROW(target.CopyFrom(source, 5), EReadError);
}

TEST(StreamCopyTest, ANegativeCountCopiesNothing) {
  TMemoryStream source("abc");
  TMemoryStream target;
  EXPECT_EQ(target.CopyFrom(source, -1), 0);
  EXPECT_EQ(target.Size(), 0);
}

TEST(StreamCopyTest, CopiesMoreThanOneBufferFull) {
  const std::string content(200000, 'q');
  TMemoryStream source(content);
  TMemoryStream target;
  EXPECT_EQ(target.CopyFrom(source, 0), 200000);
  EXPECT_EQ(target.DataString(), content);
}

}  // namespace
