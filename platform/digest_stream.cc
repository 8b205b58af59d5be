#include "platform/digest_stream.h"

#include <utility>

TDigestStream::TDigestStream(std::unique_ptr<TStream> target, std::shared_ptr<TDigest> digest)
    : target_(std::move(target)), digest_(std::move(digest)) {}

TDigestStream::~TDigestStream() = default;

int64_t TDigestStream::Read(void* buffer, int64_t count) { return target_->Read(buffer, count); }

int64_t TDigestStream::Write(const void* buffer, int64_t count) {
  const int64_t written = target_->Write(buffer, count);
  // Only what reached the target: a short write leaves the rest to be written
  // (and digested) again.
  if (written > 0) digest_->Update(buffer, static_cast<size_t>(written));
  return written;
}

int64_t TDigestStream::Seek(int64_t offset, TSeekOrigin origin) {
  return target_->Seek(offset, origin);
}

void TDigestStream::SetSize(int64_t size) { target_->SetSize(size); }

int64_t TDigestStream::Size() { return target_->Size(); }

void TDigestStream::EndWriting(bool complete) { target_->EndWriting(complete); }
