#ifndef QNT_PLATFORM_DIGEST_H_
#define QNT_PLATFORM_DIGEST_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/stream.h"

// The one place that knows the digest libraries: OpenSSL's message digests
// (SHA-256, SHA-512, SHA-1, MD5) and zlib's CRC-32. Nothing else in the program
// includes either library for digests.

enum class TDigestAlgorithm { kSha256, kSha512, kSha1, kMd5, kCrc32 };
inline constexpr TDigestAlgorithm kDigestAlgorithms[] = {
    TDigestAlgorithm::kSha256, TDigestAlgorithm::kSha512, TDigestAlgorithm::kSha1,
    TDigestAlgorithm::kMd5, TDigestAlgorithm::kCrc32};

// The name of `algorithm` as the FTP HASH command writes it: "SHA-256",
// "SHA-512", "SHA-1", "MD5", "CRC32".
const char* DigestName(TDigestAlgorithm algorithm);
// The algorithm of that name, letter case ignored; none for any other name.
std::optional<TDigestAlgorithm> DigestNamed(std::string_view name);

// A digest computed over bytes handed to it piece by piece. One thread at a
// time; copying is not allowed (it owns the library's state).
class TDigest {
 public:
  // Raises TPlatformError when the library cannot set the algorithm up.
  explicit TDigest(TDigestAlgorithm algorithm);
  ~TDigest();
  TDigest(const TDigest&) = delete;
  TDigest& operator=(const TDigest&) = delete;

  TDigestAlgorithm Algorithm() const { return algorithm_; }
  // Adds `size` bytes at `data`.
  void Update(const void* data, size_t size);
  // The bytes added so far.
  int64_t Bytes() const { return bytes_; }
  // The digest of every byte added, in lower-case hexadecimal (CRC32: eight
  // digits). Ends the digest: the first call computes it, later calls give
  // the same text and further Updates are ignored.
  const std::string& HexValue();

 private:
  struct TState;
  TDigestAlgorithm algorithm_;
  std::unique_ptr<TState> state_;
  int64_t bytes_ = 0;
  std::optional<std::string> value_;
};

// The digest of the bytes of `stream` from `start`, `count` of them (to the
// end when negative), read in blocks of a fixed size, so any size of file
// costs the same memory. `stop` is asked between blocks; once it answers true
// the reading ends and none is returned. Raises the stream's errors and
// EReadError when the stream ends before `count` bytes.
std::optional<std::string> StreamDigest(TStream& stream, TDigestAlgorithm algorithm, int64_t start,
                                        int64_t count, const std::function<bool()>& stop);

#endif  // QNT_PLATFORM_DIGEST_H_
