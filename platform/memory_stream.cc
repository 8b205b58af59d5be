/*
 * Keeps a byte stream in one realloc-grown block, with reads and writes sharing a single position.
 * Growth goes through Reserve, which may move the block; shrinking keeps the allocation. Bytes
 * between size_ and capacity_ may be stale, so growth overwrites or zeroes them.
 */
#include "platform/memory_stream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

TMemoryStream::TMemoryStream(std::string_view content) {
  Write(content.data(), static_cast<int64_t>(content.size()));
  // Write leaves the position at the end; rewind so reading starts at the first byte.
  position_ = 0;
}

TMemoryStream::~TMemoryStream() { std::free(memory_); }

void TMemoryStream::Reserve(int64_t capacity) {
  if (capacity <= capacity_) return;
  // Grow geometrically so that appending stays linear overall.
  const int64_t wanted = std::max(capacity, capacity_ + capacity_ / 2);
  // A failed realloc leaves the old block intact and still owned by memory_.
  void* grown = std::realloc(memory_, static_cast<size_t>(wanted));
  if (grown == nullptr) throw std::bad_alloc();
  memory_ = static_cast<char*>(grown);
  capacity_ = wanted;
}

int64_t TMemoryStream::Read(void* buffer, int64_t count) {
  // A position past the end makes the difference negative, which reads as 0 bytes.
  const int64_t n = std::max<int64_t>(0, std::min(count, size_ - position_));
  if (n > 0) {
    std::memcpy(buffer, memory_ + position_, static_cast<size_t>(n));
    position_ += n;
  }
  return n;
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  const int64_t end = position_ + count;
  if (end > size_) {
    Reserve(end);
    // With size_ 4 and position_ 10, bytes 4 to 9 become zero.
    if (position_ > size_) std::memset(memory_ + size_, 0, static_cast<size_t>(position_ - size_));
    size_ = end;
  }
  std::memcpy(memory_ + position_, buffer, static_cast<size_t>(count));
  position_ = end;
  return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  switch (origin) {
    case TSeekOrigin::soBeginning: position_ = offset; break;
    case TSeekOrigin::soCurrent: position_ += offset; break;
    case TSeekOrigin::soEnd: position_ = size_ + offset; break;
  }
  if (position_ < 0) position_ = 0;
  return position_;
}

void TMemoryStream::SetSize(int64_t size) {
  if (size < 0) size = 0;
  if (size > size_) {
    Reserve(size);
    std::memset(memory_ + size_, 0, static_cast<size_t>(size - size_));
  }
  size_ = size;
  if (position_ > size_) position_ = size_;
}

void TMemoryStream::Clear() {
  std::free(memory_);
  memory_ = nullptr;
  size_ = capacity_ = position_ = 0;
}
