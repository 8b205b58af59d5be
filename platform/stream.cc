/*
 * Builds exact-length and stream-to-stream transfers on the virtual Read, Write and Seek, with
 * defaults for the optional hooks. CopyFrom moves its data through ReadBuffer and WriteBuffer, so
 * a short transfer surfaces as their exceptions.
 */
#include "platform/stream.h"

#include <algorithm>
#include <vector>

#include "platform/exceptions.h"

int64_t TStream::Size() {
  const int64_t position = Seek(0, TSeekOrigin::soCurrent);
  const int64_t size = Seek(0, TSeekOrigin::soEnd);
  Seek(position, TSeekOrigin::soBeginning);
  return size;
}

void TStream::EndWriting(bool) {}

bool TStream::Placed() const { return true; }

TFileStream* TStream::KernelTarget(int64_t&) { return nullptr; }

void TStream::KernelWrote() {}

void TStream::ReadBuffer(void* buffer, int64_t count) {
  auto* bytes = static_cast<char*>(buffer);
  while (count > 0) {
    const int64_t n = Read(bytes, count);
    // A short read just loops on; only a result of zero or less with bytes still owed is an error.
    if (n <= 0) throw EReadError("Stream read error");
    bytes += n;
    count -= n;
  }
}

void TStream::WriteBuffer(const void* buffer, int64_t count) {
  if (count > 0 && Write(buffer, count) != count) throw EWriteError("Stream write error");
}

int64_t TStream::CopyFrom(TStream& source, int64_t count) {
  if (count == 0) {
    source.SetPosition(0);
    count = source.Size();
  }
  if (count <= 0) return 0;
  const int64_t total = count;
  // Blocks are capped at 65536 bytes: 150000 bytes go as 65536, 65536 and 18928.
  std::vector<char> buffer(static_cast<size_t>(std::min<int64_t>(count, 65536)));
  while (count > 0) {
    const int64_t n = std::min<int64_t>(count, static_cast<int64_t>(buffer.size()));
    source.ReadBuffer(buffer.data(), n);
    WriteBuffer(buffer.data(), n);
    count -= n;
  }
  return total;
}
