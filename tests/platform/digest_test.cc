/*
 * Checks digests taken in three ways: from bytes in memory, over a range of a stream, and of the
 * bytes written through a wrapping stream. Fixed reference values anchor the in-memory results.
 * The later tests then mostly work out what they expect with the same one-call helper, so their
 * verdict is worth only as much as the known values test.
 */
#include "platform/digest.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/digest_stream.h"
#include "platform/exceptions.h"
#include "platform/memory_stream.h"

namespace {

// SHA-256 of one million "a" (FIPS 180-2, appendix B.3).
constexpr const char* kMillionASha256 =
    "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

// Feeds the whole string in a single Update, by size and not up to a zero byte. This is the
// yardstick for the tests that feed pieces or streams.
std::string HexOf(TDigestAlgorithm algorithm, const std::string& bytes) {
  TDigest digest(algorithm);
  digest.Update(bytes.data(), bytes.size());
  return digest.HexValue();
}

TEST(DigestTest, KnownValuesOfEachAlgorithm) {
  struct Case {
    TDigestAlgorithm algorithm;
    const char* input;
    const char* want;
  };
  const Case kCases[] = {
      {TDigestAlgorithm::kSha256, "",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {TDigestAlgorithm::kSha256, "abc",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {TDigestAlgorithm::kSha512, "abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
       "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {TDigestAlgorithm::kSha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {TDigestAlgorithm::kMd5, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {TDigestAlgorithm::kMd5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {TDigestAlgorithm::kCrc32, "", "00000000"},  // eight digits, leading zeros kept
      {TDigestAlgorithm::kCrc32, "abc", "352441c2"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(HexOf(c.algorithm, c.input), c.want) << DigestName(c.algorithm) << " " << c.input;
  }
}

TEST(DigestTest, PiecesGiveTheDigestOfTheWholeAndTheValueEndsIt) {
  for (const TDigestAlgorithm algorithm : kDigestAlgorithms) {
    TDigest digest(algorithm);
    digest.Update("a", 1);
    // An empty piece between two others must change neither the value nor the count: 1 + 0 + 2
    // gives 3 bytes.
    digest.Update("", 0);
    digest.Update("bc", 2);
    EXPECT_EQ(digest.Bytes(), 3);
    const std::string value = digest.HexValue();
    EXPECT_EQ(value, HexOf(algorithm, "abc")) << DigestName(algorithm);
    digest.Update("d", 1);  // after the value: ignored
    EXPECT_EQ(digest.HexValue(), value);
    EXPECT_EQ(digest.Bytes(), 3);
  }
}

TEST(DigestTest, NamesAreMatchedWithoutLetterCase) {
  struct Case {
    const char* name;
    std::optional<TDigestAlgorithm> want;
  };
  const Case kCases[] = {
      {"SHA-256", TDigestAlgorithm::kSha256}, {"sha-512", TDigestAlgorithm::kSha512},
      {"Sha-1", TDigestAlgorithm::kSha1},     {"md5", TDigestAlgorithm::kMd5},
      {"CRC32", TDigestAlgorithm::kCrc32},    {"SHA256", std::nullopt},
      {"SHA-3", std::nullopt},                {"", std::nullopt},
  };
  for (const Case& c : kCases) EXPECT_EQ(DigestNamed(c.name), c.want) << c.name;
  // Round trip: an algorithm added to kDigestAlgorithms needs a name that the lookup finds again.
  for (const TDigestAlgorithm algorithm : kDigestAlgorithms) {
    EXPECT_EQ(DigestNamed(DigestName(algorithm)), algorithm);
  }
}

TEST(StreamDigestTest, DigestsOnlyTheRangeAcrossManyBlocks) {
  // The range lies at 2 to 1000001 of 1000004 bytes. The "z" on either side would change the value
  // if a block reached one byte too far.
  TMemoryStream stream("zz" + std::string(1000000, 'a') + "zz");
  EXPECT_EQ(StreamDigest(stream, TDigestAlgorithm::kSha256, 2, 1000000, nullptr), kMillionASha256);
  EXPECT_EQ(StreamDigest(stream, TDigestAlgorithm::kCrc32, 1000002, -1, nullptr),
            HexOf(TDigestAlgorithm::kCrc32, "zz"));  // to the end
  EXPECT_EQ(StreamDigest(stream, TDigestAlgorithm::kMd5, 5, 0, nullptr),
            HexOf(TDigestAlgorithm::kMd5, ""));
  // More bytes asked for than the stream holds after the start.
  EXPECT_THROW(StreamDigest(stream, TDigestAlgorithm::kMd5, 1000000, 10, nullptr), EReadError);
}

TEST(StreamDigestTest, StopsBetweenBlocksWhenAsked) {
  TMemoryStream stream(std::string(1000000, 'a'));
  int asked = 0;
  // The first question is answered with false and the second with true, so work goes on once and
  // then stops. A digest of half the data is no result, hence nullopt.
  EXPECT_EQ(StreamDigest(stream, TDigestAlgorithm::kSha256, 0, -1, [&asked] { return ++asked > 1; }),
            std::nullopt);
  EXPECT_EQ(asked, 2);
  EXPECT_LT(stream.Position(), 1000000);
}

TEST(DigestStreamTest, DigestsWhatIsWrittenThroughItAndPassesTheRestOn) {
  auto target = std::make_unique<TMemoryStream>("12345");
  // The digest stream takes the target over, so this pointer is good only while `stream` lives.
  TMemoryStream* file = target.get();
  auto digest = std::make_shared<TDigest>(TDigestAlgorithm::kSha256);
  TDigestStream stream(std::move(target), digest);
  // The five bytes already there stay out of the digest, which starts with the first write.
  stream.SetPosition(stream.Size());  // as APPE does
  stream.WriteBuffer("ab", 2);
  stream.WriteBuffer("c", 1);
  char read[2];
  stream.SetPosition(0);
  stream.ReadBuffer(read, 2);  // reads are not digested
  // 5 + 3 bytes are there already, so this size cuts nothing off and must leave the digest as it
  // is.
  stream.SetSize(8);
  EXPECT_EQ(file->DataString(), "12345abc");
  EXPECT_EQ(digest->Bytes(), 3);
  EXPECT_EQ(digest->HexValue(), HexOf(TDigestAlgorithm::kSha256, "abc"));
}

}  // namespace
