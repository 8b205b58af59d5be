#ifndef QNT_NET_SIMPLE_BUFFER_H_
#define QNT_NET_SIMPLE_BUFFER_H_

#include <cstdint>
#include <functional>
#include <string>

#include "platform/memory_stream.h"

class TQnSimpleBuffer;

using TQnBufferConsumedEvent = std::function<void(TQnSimpleBuffer* sender, int64_t count)>;

// A growable memory stream from whose front bytes are consumed. Not thread-safe:
// one thread at a time.
class TQnSimpleBuffer : public TMemoryStream {
 public:
  TQnSimpleBuffer() = default;

  // The first `count` bytes as text (byte for byte), then Discard (count).
  // Raises EQnNotEnoughDataInBuffer "Not enough data in buffer." when fewer are
  // buffered, removing nothing.
  virtual std::string TakeText(int64_t count);
  // Removes the first `count` bytes (all of them releases the memory), then
  // fires OnConsumed (self, count). Same size test and error as TakeText.
  virtual void Discard(int64_t count);

  // Appends `count` bytes at the end, leaving the position alone.
  void Append(const void* data, int64_t count);

  TQnBufferConsumedEvent OnConsumed;

 protected:
  void CheckAvailable(int64_t count);
};

#endif  // QNT_NET_SIMPLE_BUFFER_H_
