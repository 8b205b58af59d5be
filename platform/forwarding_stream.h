#ifndef QNT_PLATFORM_FORWARDING_STREAM_H_
#define QNT_PLATFORM_FORWARDING_STREAM_H_

#include <cstdint>
#include <memory>

#include "platform/stream.h"

// A stream in front of another that passes every call on to it; a stream that
// watches or limits what goes through derives from it and overrides only the
// calls it changes.
//
// Ownership: owns the target (freeing the stream frees it, a file stream thus
// closes its file). One thread at a time, like any stream.
class TForwardingStream : public TStream {
 public:
  explicit TForwardingStream(std::unique_ptr<TStream> target);
  ~TForwardingStream() override;

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  void SetSize(int64_t size) override;
  int64_t Size() override;
  // Passed on: the target may keep the upload apart until it is told.
  void EndWriting(bool complete) override;
  bool Placed() const override;
  // KernelTarget is not passed on: a stream in front sees every byte, so the
  // kernel may write past it only where a subclass says so.

 protected:
  TStream& Target() { return *target_; }
  const TStream& Target() const { return *target_; }

 private:
  std::unique_ptr<TStream> target_;
};

#endif  // QNT_PLATFORM_FORWARDING_STREAM_H_
