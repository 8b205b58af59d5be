#ifndef QNT_NET_MANAGED_BUFFER_H_
#define QNT_NET_MANAGED_BUFFER_H_

#include <cstdint>
#include <string>

#include "net/simple_buffer.h"

// A buffer of received bytes consumed from the front by advancing a read mark
// (ConsumedCount) instead of moving memory. Size, positions and seeking are
// measured from the first unconsumed byte (UnreadStart): Size() is the number
// of unconsumed bytes. New bytes go to the physical end. The unconsumed tail
// moves to the front only once CompactThreshold or more bytes are consumed, and
// consuming everything releases the memory. Not thread-safe: one thread at a
// time.
class TQnManagedBuffer : public TQnSimpleBuffer {
 public:
  TQnManagedBuffer() = default;

  // The first `count` unconsumed bytes as text, then Discard (count).
  std::string TakeText(int64_t count) override;
  // Removes the first `count` unconsumed bytes (EQnNotEnoughDataInBuffer when
  // fewer are buffered), compacting past the threshold; fires OnConsumed.
  void Discard(int64_t count) override;
  // When bytes are consumed: moves the unconsumed ones to the front.
  void Compact();
  // Releases all bytes; fires nothing.
  void EmptyBuffer();

  // Room for `count` more bytes at the end; returns where they go (valid until
  // the next change of the buffer). Bytes written there count only after
  // CommitSpace.
  char* ReserveSpace(int64_t count);
  // Appends `count` bytes written into the space ReserveSpace gave.
  void CommitSpace(int64_t count);

  // The first unconsumed byte; valid until the next change of the buffer.
  const char* UnreadStart() const { return memory_ + consumed_count_; }
  char* UnreadStart() { return memory_ + consumed_count_; }
  int64_t ConsumedCount() const { return consumed_count_; }
  int64_t CompactThreshold() const { return compact_threshold_; }
  void SetCompactThreshold(int64_t threshold) { compact_threshold_ = threshold; }

  int64_t Size() override { return size_ - consumed_count_; }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  void SetSize(int64_t size) override;

 private:
  int64_t consumed_count_ = 0;
  int64_t compact_threshold_ = 32768;
};

#endif  // QNT_NET_MANAGED_BUFFER_H_
