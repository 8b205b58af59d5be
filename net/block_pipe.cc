#include "net/block_pipe.h"

#include <algorithm>
#include <exception>
#include <new>

#include "platform/native_thread.h"

namespace {

// The page cache copies into and out of these blocks; see PageAlignedBlock in
// net/tcp_connection.cc for why they start on a page boundary.
constexpr std::align_val_t kPageAlignment{4096};
// The helper only reads or writes a file; its frames are small.
constexpr size_t kHelperStackSize = 128 * 1024;

}  // namespace

void TQnBlockPipe::FreeBlock::operator()(char* block) const {
  ::operator delete[](block, kPageAlignment);
}

TQnBlockPipe::TQnBlockPipe(size_t block_size, size_t block_count)
    : block_size_(block_size), sizes_(std::max<size_t>(2, block_count), 0) {
  blocks_.reserve(sizes_.size());
  for (size_t i = 0; i < sizes_.size(); ++i) {
    blocks_.emplace_back(static_cast<char*>(::operator new[](block_size, kPageAlignment)));
  }
}

TQnBlockPipe::~TQnBlockPipe() = default;

char* TQnBlockPipe::NextEmpty() {
  std::unique_lock<std::mutex> lock(mutex_);
  room_.wait(lock, [this] { return closed_ || full_ < blocks_.size(); });
  if (closed_) return nullptr;
  return blocks_[next_fill_].get();
}

void TQnBlockPipe::Filled(size_t size) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sizes_[next_fill_] = size;
    next_fill_ = (next_fill_ + 1) % blocks_.size();
    ++full_;
    // A waiting drain wakes for half the ring at once, not for each block: a
    // wake-up costs more than the copy of a block on this machine.
    wake = full_ == blocks_.size() / 2;
  }
  if (wake) data_.notify_one();
}

void TQnBlockPipe::Finish() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
  }
  data_.notify_one();
}

const char* TQnBlockPipe::NextFull(size_t& size) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A drain that found the ring empty is woken once half of it is full (or
  // at Finish and Close).
  data_.wait(lock, [this] { return closed_ || full_ > 0 || finished_; });
  if (closed_ || full_ == 0) return nullptr;
  size = sizes_[next_drain_];
  return blocks_[next_drain_].get();
}

void TQnBlockPipe::Emptied() {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    next_drain_ = (next_drain_ + 1) % blocks_.size();
    --full_;
    // Likewise a fill that found every block full wakes once half the ring is
    // free.
    wake = full_ == blocks_.size() / 2;
  }
  if (wake) room_.notify_one();
}

void TQnBlockPipe::Close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  room_.notify_all();
  data_.notify_all();
}

void PipeBlocks(size_t block_size, size_t block_count, bool fill_on_helper,
                const std::function<size_t(char* block, size_t capacity)>& fill,
                const std::function<void(const char* block, size_t size)>& drain) {
  TQnBlockPipe pipe(block_size, block_count);
  // A failed fill finishes the pipe, so the drain still takes what came
  // before; a failed drain closes it, so the fill stops at its next block.
  const auto run_fill = [&] {
    try {
      while (char* block = pipe.NextEmpty()) {
        const size_t size = fill(block, pipe.BlockSize());
        if (size == 0) break;
        pipe.Filled(size);
      }
    } catch (...) {
      pipe.Finish();
      throw;
    }
    pipe.Finish();
  };
  const auto run_drain = [&] {
    try {
      size_t size = 0;
      while (const char* block = pipe.NextFull(size)) {
        drain(block, size);
        pipe.Emptied();
      }
    } catch (...) {
      pipe.Close();
      throw;
    }
  };

  std::exception_ptr helper_error;
  TNativeThread helper;
  try {
    helper.Start(
        [&] {
          try {
            if (fill_on_helper) {
              run_fill();
            } else {
              run_drain();
            }
          } catch (...) {
            helper_error = std::current_exception();
          }
        },
        kHelperStackSize);
  } catch (const std::exception&) {
    // No thread to spare: one block at a time on this thread.
    char* block = pipe.NextEmpty();
    while (const size_t size = fill(block, pipe.BlockSize())) drain(block, size);
    return;
  }
  std::exception_ptr own_error;
  try {
    if (fill_on_helper) {
      run_drain();
    } else {
      run_fill();
    }
  } catch (...) {
    own_error = std::current_exception();
  }
  helper.Join();
  if (own_error) std::rethrow_exception(own_error);
  if (helper_error) std::rethrow_exception(helper_error);
}
