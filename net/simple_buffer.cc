/*
 * Keeps the bytes contiguous from the start of memory_: Append adds at size_, while TakeText
 * copies and then lets Discard move the rest down.
 */
#include "net/simple_buffer.h"

#include <algorithm>
#include <cstring>

#include "platform/exceptions.h"

void TQnSimpleBuffer::CheckAvailable(int64_t count) {
  // Size() is virtual, so for a TQnManagedBuffer this counts only unconsumed bytes.
  if (count > Size()) throw EQnNotEnoughDataInBuffer("Not enough data in buffer.");
}

std::string TQnSimpleBuffer::TakeText(int64_t count) {
  if (count <= 0) return std::string();
  CheckAvailable(count);
  std::string text(memory_, static_cast<size_t>(count));
  Discard(count);
  return text;
}

void TQnSimpleBuffer::Discard(int64_t count) {
  if (count <= 0) return;
  CheckAvailable(count);
  if (count == size_) {
    Clear();
  } else {
    std::memmove(memory_, memory_ + count, static_cast<size_t>(size_ - count));
    size_ -= count;
    // The position follows its byte, or goes to the front if that byte is gone: discarding 4 turns
    // 10 into 6 and 3 into 0.
    position_ = std::max<int64_t>(0, position_ - count);
  }
  if (OnConsumed) OnConsumed(this, count);
}

void TQnSimpleBuffer::Append(const void* data, int64_t count) {
  if (count <= 0) return;
  Reserve(size_ + count);
  std::memcpy(memory_ + size_, data, static_cast<size_t>(count));
  size_ += count;
}
