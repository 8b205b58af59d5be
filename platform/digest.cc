/*
 * Computes checksums as lower-case hex text, through OpenSSL for four of the algorithms and zlib
 * for CRC32. A null OpenSSL context in the state marks a digest as CRC32, and Update and HexValue
 * choose their library by it. StreamDigest drives the class: it feeds one TDigest block by block
 * and takes HexValue at the end. The text HexValue stores is both the cached result and the flag
 * that closes the digest to more bytes.
 */
#include "platform/digest.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <vector>

#include "platform/exceptions.h"
#include "platform/text.h"

namespace {

// Large enough that a read costs little beside the digest, small enough to
// stay in a processor's cache.
constexpr int64_t kReadBlockSize = 256 * 1024;

struct TNamedAlgorithm {
  TDigestAlgorithm algorithm;
  const char* name;
};
// Both name lookups search this table, so an algorithm without a row gets an empty name and cannot
// be found by name.
constexpr TNamedAlgorithm kNames[] = {
    {TDigestAlgorithm::kSha256, "SHA-256"}, {TDigestAlgorithm::kSha512, "SHA-512"},
    {TDigestAlgorithm::kSha1, "SHA-1"},     {TDigestAlgorithm::kMd5, "MD5"},
    {TDigestAlgorithm::kCrc32, "CRC32"},
};

const EVP_MD* MessageDigest(TDigestAlgorithm algorithm) {
  switch (algorithm) {
    case TDigestAlgorithm::kSha256:
      return EVP_sha256();
    case TDigestAlgorithm::kSha512:
      return EVP_sha512();
    case TDigestAlgorithm::kSha1:
      return EVP_sha1();
    case TDigestAlgorithm::kMd5:
      return EVP_md5();
    case TDigestAlgorithm::kCrc32:
      // Null sends the constructor to zlib instead of OpenSSL.
      break;
  }
  return nullptr;
}

std::string Hex(const unsigned char* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(size * 2, '0');
  for (size_t i = 0; i < size; ++i) {
    // High half first: byte 0xA7 gives 'a' (10), then '7'.
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return text;
}

}  // namespace

const char* DigestName(TDigestAlgorithm algorithm) {
  for (const TNamedAlgorithm& entry : kNames) {
    if (entry.algorithm == algorithm) return entry.name;
  }
  return "";
}

std::optional<TDigestAlgorithm> DigestNamed(std::string_view name) {
  for (const TNamedAlgorithm& entry : kNames) {
    if (SameText(name, entry.name)) return entry.algorithm;
  }
  return std::nullopt;
}

struct TDigest::TState {
  EVP_MD_CTX* context = nullptr;  // owned; none for CRC32
  uLong crc = 0;
};

TDigest::TDigest(TDigestAlgorithm algorithm)
    : algorithm_(algorithm), state_(std::make_unique<TState>()) {
  const EVP_MD* digest = MessageDigest(algorithm);
  if (digest == nullptr) {
    // With a null buffer crc32 returns its starting value, so a digest of no bytes reads
    // "00000000".
    state_->crc = crc32(0L, Z_NULL, 0);
    return;
  }
  state_->context = EVP_MD_CTX_new();
  if (state_->context == nullptr || EVP_DigestInit_ex(state_->context, digest, nullptr) != 1) {
    // The destructor does not run when a constructor throws, so the context is freed here; freeing
    // null does nothing.
    EVP_MD_CTX_free(state_->context);
    throw TPlatformError(StrFormat("%s is not available", DigestName(algorithm)));
  }
}

TDigest::~TDigest() { EVP_MD_CTX_free(state_->context); }

void TDigest::Update(const void* data, size_t size) {
  if (value_ || size == 0) return;
  bytes_ += static_cast<int64_t>(size);
  if (state_->context != nullptr) {
    EVP_DigestUpdate(state_->context, data, size);
    return;
  }
  // zlib takes at most a uInt per call.
  const auto* bytes = static_cast<const Bytef*>(data);
  while (size > 0) {
    const uInt piece = static_cast<uInt>(std::min<size_t>(size, 1u << 30));
    // Each call continues from the previous result, so splitting the data does not change the
    // checksum.
    state_->crc = crc32(state_->crc, bytes, piece);
    bytes += piece;
    size -= piece;
  }
}

const std::string& TDigest::HexValue() {
  if (value_) return *value_;
  if (state_->context == nullptr) {
    value_ = StrFormat("%08lx", static_cast<unsigned long>(state_->crc));
    return *value_;
  }
  unsigned char bytes[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // Finalizing uses up the context, so the text must be kept for later calls.
  EVP_DigestFinal_ex(state_->context, bytes, &size);
  value_ = Hex(bytes, size);
  return *value_;
}

std::optional<std::string> StreamDigest(TStream& stream, TDigestAlgorithm algorithm, int64_t start,
                                        int64_t count, const std::function<bool()>& stop) {
  TDigest digest(algorithm);
  stream.SetPosition(start);
  int64_t left = count < 0 ? INT64_MAX : count;
  // A short range gets a block of just its size; the minimum of 1 covers a count of 0, which skips
  // the loop.
  std::vector<char> block(
      static_cast<size_t>(std::min(kReadBlockSize, std::max<int64_t>(left, 1))));
  while (left > 0) {
    if (stop && stop()) return std::nullopt;
    const int64_t wanted = std::min<int64_t>(left, static_cast<int64_t>(block.size()));
    const int64_t got = stream.Read(block.data(), wanted);
    if (got <= 0) {
      // The stream's end is the normal finish only when no count was given.
      if (count < 0) break;
      throw EReadError("Stream read error");
    }
    digest.Update(block.data(), static_cast<size_t>(got));
    left -= got;
  }
  return digest.HexValue();
}
