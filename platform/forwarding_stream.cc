/*
 * Hands each call unchanged to the one stream it owns, keeping no position, size or buffer of its
 * own, so results and exceptions are the target's.
 */
#include "platform/forwarding_stream.h"

#include <utility>

// `target` must not be null: the calls dereference it without a test.
TForwardingStream::TForwardingStream(std::unique_ptr<TStream> target)
    : target_(std::move(target)) {}

TForwardingStream::~TForwardingStream() = default;

int64_t TForwardingStream::Read(void* buffer, int64_t count) {
  return target_->Read(buffer, count);
}

int64_t TForwardingStream::Write(const void* buffer, int64_t count) {
  return target_->Write(buffer, count);
}

int64_t TForwardingStream::Seek(int64_t offset, TSeekOrigin origin) {
  return target_->Seek(offset, origin);
}

void TForwardingStream::SetSize(int64_t size) { target_->SetSize(size); }

int64_t TForwardingStream::Size() { return target_->Size(); }

void TForwardingStream::EndWriting(bool complete) { target_->EndWriting(complete); }

bool TForwardingStream::Placed() const { return target_->Placed(); }
