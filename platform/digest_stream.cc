#include "platform/digest_stream.h"

#include <utility>

TDigestStream::TDigestStream(std::unique_ptr<TStream> target, std::shared_ptr<TDigest> digest)
    : TForwardingStream(std::move(target)), digest_(std::move(digest)) {}

TDigestStream::~TDigestStream() = default;

int64_t TDigestStream::Write(const void* buffer, int64_t count) {
  const int64_t written = Target().Write(buffer, count);
  // Only what reached the target: a short write leaves the rest to be written
  // (and digested) again.
  if (written > 0) digest_->Update(buffer, static_cast<size_t>(written));
  return written;
}
