#ifndef QNT_NET_BLOCK_PIPE_H_
#define QNT_NET_BLOCK_PIPE_H_

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// Blocks of bytes handed from the thread that fills them to the thread that
// drains them, through a ring of a few page-aligned blocks: the file work of a
// TLS transfer runs beside its cipher and socket work, and neither side gets
// more than the ring ahead of the other.
//
// Threads: one filling thread (NextEmpty, Filled, Finish) and one draining
// thread (NextFull, Emptied); Close from either, or any other thread.
class TQnBlockPipe {
 public:
  // `block_count` blocks (at least 2) of `block_size` bytes each.
  TQnBlockPipe(size_t block_size, size_t block_count);
  ~TQnBlockPipe();
  TQnBlockPipe(const TQnBlockPipe&) = delete;
  TQnBlockPipe& operator=(const TQnBlockPipe&) = delete;

  size_t BlockSize() const { return block_size_; }

  // The filling side's next block (BlockSize bytes), waiting while every block
  // is full; nullptr once the pipe is closed.
  char* NextEmpty();
  // The block of the last NextEmpty holds `size` bytes (1 to BlockSize) for
  // the draining side.
  void Filled(size_t size);
  // No block follows: NextFull answers nullptr once the full ones are taken.
  void Finish();

  // The draining side's next full block and its `size`, waiting while none is
  // full; nullptr after Finish once every full block was taken, or once the
  // pipe is closed.
  const char* NextFull(size_t& size);
  // The block of the last NextFull may be filled again.
  void Emptied();

  // Ends both sides' waits; from now on NextEmpty and NextFull answer nullptr,
  // and full blocks not yet taken are dropped.
  void Close();

 private:
  struct FreeBlock {
    void operator()(char* block) const;
  };
  using Block = std::unique_ptr<char[], FreeBlock>;

  const size_t block_size_;
  std::vector<Block> blocks_;         // made once, then only their bytes change
  std::vector<size_t> sizes_;         // guarded by mutex_
  std::mutex mutex_;
  std::condition_variable room_;  // a block was emptied, or the pipe closed
  std::condition_variable data_;  // blocks were filled, or the pipe finished or closed
  size_t next_fill_ = 0;   // the filling side's block; guarded by mutex_
  size_t next_drain_ = 0;  // the draining side's block; guarded by mutex_
  size_t full_ = 0;        // filled and not yet emptied; guarded by mutex_
  bool finished_ = false;  // guarded by mutex_
  bool closed_ = false;    // guarded by mutex_
};

// Moves blocks from `fill` to `drain` through a TQnBlockPipe, the filling side
// on a thread of its own when `fill_on_helper`, else the draining side, so that
// both work at once. `fill(block, capacity)` puts up to `capacity` bytes into
// `block` and returns their count, 0 at the end; `drain(block, size)` takes
// them. A failed fill still has every block filled before it drained; a failed
// drain ends the filling at its next block. Returns once the helper thread has
// ended, raising the calling thread's error, else the helper's. When no thread
// can be started, both sides take turns on the calling thread.
void PipeBlocks(size_t block_size, size_t block_count, bool fill_on_helper,
                const std::function<size_t(char* block, size_t capacity)>& fill,
                const std::function<void(const char* block, size_t size)>& drain);

#endif  // QNT_NET_BLOCK_PIPE_H_
