#ifndef QNT_PLATFORM_STREAM_H_
#define QNT_PLATFORM_STREAM_H_

#include <cstdint>

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

class TFileStream;

// A readable and writable byte sequence with a size and a position. Streams pass
// between the application and the FTP service as std::unique_ptr<TStream>; whoever
// holds the pointer owns the stream. Not thread-safe: one thread at a time.
class TStream {
 public:
  TStream() = default;
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;
  virtual ~TStream() = default;

  // Reads up to `count` bytes at the position and advances it; returns the number
  // read, 0 at the end. May return fewer than asked before the end.
  virtual int64_t Read(void* buffer, int64_t count) = 0;
  // Writes `count` bytes at the position (growing the stream) and advances it;
  // returns the number written.
  virtual int64_t Write(const void* buffer, int64_t count) = 0;
  // Moves the position and returns the new one.
  virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;
  // Cuts or extends the stream; the position is kept, but not beyond the end.
  virtual void SetSize(int64_t size) = 0;
  virtual int64_t Size();
  // Told once, by whoever wrote an upload into the stream, that the writing
  // has ended: `complete` when every byte arrived. A stream that keeps an
  // upload apart until then puts it in place here, and raises (EWriteError)
  // when it cannot; the upload has then failed. The default does nothing.
  virtual void EndWriting(bool complete);
  // Whether what was written is under the upload's name: a stream written in
  // place is from its start, one that keeps an upload apart only once
  // EndWriting put it there. The default: true.
  virtual bool Placed() const;
  // For a receive that lets the kernel write the bytes (splice): the file that
  // takes this stream's writes unchanged at the position, or none (the
  // default; a TFileStream is its own). `room` is set to the most bytes that
  // may go there before a Write would refuse one. Whoever moved bytes so tells
  // this stream with KernelWrote, once the position has moved past them.
  virtual TFileStream* KernelTarget(int64_t& room);
  virtual void KernelWrote();

  int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
  void SetPosition(int64_t position) { Seek(position, TSeekOrigin::soBeginning); }
  // Read or write exactly `count` bytes; EReadError "Stream read error" /
  // EWriteError "Stream write error" otherwise.
  void ReadBuffer(void* buffer, int64_t count);
  void WriteBuffer(const void* buffer, int64_t count);
  // Copies `count` bytes (all from the start when 0; nothing when negative) from
  // `source`; returns the number copied. EReadError when `source` has fewer.
  int64_t CopyFrom(TStream& source, int64_t count);
};

#endif  // QNT_PLATFORM_STREAM_H_
