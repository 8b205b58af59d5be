#ifndef QNT_PLATFORM_MEMORY_STREAM_H_
#define QNT_PLATFORM_MEMORY_STREAM_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/stream.h"

// A stream over one contiguous, growable block of memory.
class TMemoryStream : public TStream {
 public:
  TMemoryStream() = default;
  explicit TMemoryStream(std::string_view content);
  ~TMemoryStream() override;

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  void SetSize(int64_t size) override;
  int64_t Size() override { return size_; }

  // The bytes of the stream; valid until the next size change.
  char* Memory() { return memory_; }
  const char* Memory() const { return memory_; }
  // Empties the stream and releases its memory.
  void Clear();
  // The whole content as text.
  std::string DataString() const { return std::string(memory_, static_cast<size_t>(size_)); }

 protected:
  // Makes room for at least `capacity` bytes, keeping the content.
  void Reserve(int64_t capacity);

  char* memory_ = nullptr;
  int64_t size_ = 0;
  int64_t capacity_ = 0;
  int64_t position_ = 0;
};

#endif  // QNT_PLATFORM_MEMORY_STREAM_H_
