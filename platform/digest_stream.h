#ifndef QNT_PLATFORM_DIGEST_STREAM_H_
#define QNT_PLATFORM_DIGEST_STREAM_H_

#include <cstdint>
#include <memory>

#include "platform/digest.h"
#include "platform/forwarding_stream.h"

// A stream in front of another that adds every byte written through it to a
// digest, so that an upload is digested as it arrives and the file is never
// read again. Meant for a stream written front to back: the digest covers the
// bytes in the order they were written, wherever they went. Reads, seeks and
// size changes pass through untouched.
//
// Ownership: owns the target (freeing the stream frees it, a file stream thus
// closes its file); shares the digest with whoever reads it once the writing
// is over. One thread at a time, like any stream.
class TDigestStream : public TForwardingStream {
 public:
  TDigestStream(std::unique_ptr<TStream> target, std::shared_ptr<TDigest> digest);
  ~TDigestStream() override;

  int64_t Write(const void* buffer, int64_t count) override;

 private:
  std::shared_ptr<TDigest> digest_;
};

#endif  // QNT_PLATFORM_DIGEST_STREAM_H_
