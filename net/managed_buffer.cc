/*
 * Consumes received bytes from the front by raising consumed_count_, while size_ and position_
 * stay offsets into the whole of memory_. TakeText ends in Discard, which empties the buffer,
 * advances the mark or compacts. A writer calls ReserveSpace, fills the space and then calls
 * CommitSpace, with no other change in between.
 */
#include "net/managed_buffer.h"

#include <algorithm>
#include <cstring>

std::string TQnManagedBuffer::TakeText(int64_t count) {
  if (count <= 0) return std::string();
  CheckAvailable(count);
  std::string text(UnreadStart(), static_cast<size_t>(count));
  Discard(count);
  return text;
}

void TQnManagedBuffer::Discard(int64_t count) {
  if (count <= 0) return;
  CheckAvailable(count);
  if (count == Size()) {
    EmptyBuffer();
  } else {
    consumed_count_ += count;
    position_ = std::max(position_, consumed_count_);
    // With the default threshold of 32768, size_ 50000 and 30000 consumed, discarding 3000 makes
    // the mark 33000, so Compact moves the last 17000 bytes to the front.
    if (consumed_count_ >= compact_threshold_) Compact();
  }
  if (OnConsumed) OnConsumed(this, count);
}

void TQnManagedBuffer::Compact() {
  if (consumed_count_ <= 0) return;
  std::memmove(memory_, memory_ + consumed_count_, static_cast<size_t>(size_ - consumed_count_));
  size_ -= consumed_count_;
  position_ = std::max<int64_t>(0, position_ - consumed_count_);
  consumed_count_ = 0;
}

void TQnManagedBuffer::EmptyBuffer() {
  Clear();
  consumed_count_ = 0;
}

char* TQnManagedBuffer::ReserveSpace(int64_t count) {
  Reserve(size_ + count);
  return memory_ + size_;
}

void TQnManagedBuffer::CommitSpace(int64_t count) {
  if (count > 0) size_ += std::min(count, capacity_ - size_);
}

int64_t TQnManagedBuffer::Seek(int64_t offset, TSeekOrigin origin) {
  switch (origin) {
    case TSeekOrigin::soBeginning: position_ = consumed_count_ + offset; break;
    case TSeekOrigin::soCurrent: position_ += offset; break;
    case TSeekOrigin::soEnd: position_ = size_ + offset; break;
  }
  position_ = std::max(position_, consumed_count_);
  return position_ - consumed_count_;
}

void TQnManagedBuffer::SetSize(int64_t size) {
  // The base counts consumed bytes too: with 100 consumed, a size of 10 becomes 110.
  TMemoryStream::SetSize(consumed_count_ + std::max<int64_t>(0, size));
}
