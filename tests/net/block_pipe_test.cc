#include "net/block_pipe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

// `total` bytes of a pattern, handed out in pieces of at most `piece` bytes.
struct Source {
  std::string bytes;
  size_t offset = 0;
  size_t piece;
  size_t Fill(char* block, size_t capacity) {
    const size_t size = std::min({capacity, piece, bytes.size() - offset});
    std::memcpy(block, bytes.data() + offset, size);
    offset += size;
    return size;
  }
};

std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  return bytes;
}

TEST(PipeBlocksTest, MovesEveryByteInOrderWhicheverSideRunsOnTheHelper) {
  struct Case {
    size_t total;
    size_t piece;  // what one fill gives at most
  };
  const Case kCases[] = {
      {0, 1},              // nothing at all
      {1, 1},              // one byte
      {4096, 4096},        // exactly one block
      {10 * 4096 + 1, 4096},  // more blocks than the ring holds, and a byte
      {200000, 1000},      // blocks filled only in part
  };
  for (bool fill_on_helper : {true, false}) {
    for (const Case& c : kCases) {
      Source source{Pattern(c.total), 0, c.piece};
      std::string drained;
      PipeBlocks(
          4096, 3, fill_on_helper,
          [&](char* block, size_t capacity) { return source.Fill(block, capacity); },
          [&](const char* block, size_t size) { drained.append(block, size); });
      EXPECT_TRUE(drained == source.bytes)
          << c.total << " bytes, helper fills: " << fill_on_helper << ", got " << drained.size();
    }
  }
}

TEST(PipeBlocksTest, AFailedFillKeepsWhatCameBeforeAndAFailedDrainStopsTheFill) {
  for (bool fill_on_helper : {true, false}) {
    // The fill fails after 20 blocks: all 20 are drained, then its error comes.
    Source source{Pattern(20 * 512), 0, 512};
    std::string drained;
    EXPECT_THROW(PipeBlocks(
                     512, 4, fill_on_helper,
                     [&](char* block, size_t capacity) -> size_t {
                       const size_t size = source.Fill(block, capacity);
                       if (size == 0) throw std::runtime_error("read failed");
                       return size;
                     },
                     [&](const char* block, size_t size) { drained.append(block, size); }),
                 std::runtime_error)
        << fill_on_helper;
    EXPECT_TRUE(drained == source.bytes) << fill_on_helper << ": " << drained.size();

    // The drain fails at its third block: the fill stops within the ring
    // rather than running to its end.
    Source endless{Pattern(1 << 20), 0, 512};
    int drains = 0;
    EXPECT_THROW(PipeBlocks(
                     512, 4, fill_on_helper,
                     [&](char* block, size_t capacity) { return endless.Fill(block, capacity); },
                     [&](const char*, size_t) {
                       if (++drains == 3) throw std::runtime_error("write failed");
                     }),
                 std::runtime_error)
        << fill_on_helper;
    EXPECT_EQ(drains, 3) << fill_on_helper;
    EXPECT_LE(endless.offset, size_t{(3 + 4 + 1) * 512}) << fill_on_helper;
  }
}

}  // namespace
