#ifndef QNT_STACK_SOCKET_TABLE_H_
#define QNT_STACK_SOCKET_TABLE_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "stack/stack.h"

// The POSIX stack's sockets: each system descriptor gets an identifier that is
// never handed out again, and every call on it holds a use (TQnSocketUse) for
// its duration. Closing marks the identifier dead at once, shuts the descriptor
// down so that calls blocked on it wake, and leaves the close(2) to whoever ends
// the last use. So a call that was blocked when its socket was closed can never
// go on with a descriptor number that meanwhile belongs to a new socket.
//
// Thread-safe: the identifiers are spread over shards, each a map under its
// own mutex held for a few instructions per use; no system call is made under
// a shard's mutex.
class TQnSocketTable {
 public:
  TQnSocketTable() = default;
  TQnSocketTable(const TQnSocketTable&) = delete;
  TQnSocketTable& operator=(const TQnSocketTable&) = delete;
  // Closes every descriptor still registered.
  ~TQnSocketTable();

  // Takes over `fd` and returns its new identifier.
  TQnSocket Add(int fd);
  // Marks `socket` dead, wakes the calls using it and closes the descriptor
  // once they have returned. False when `socket` is unknown or already dead.
  bool Close(TQnSocket socket);

 private:
  friend class TQnSocketUse;
  struct Entry {
    TQnSocket id;
    int fd;
    int uses;     // calls in flight, plus a closer that is shutting it down
    bool closed;
  };

  struct alignas(64) Shard {
    std::mutex mutex;
    std::unordered_map<TQnSocket, Entry> entries;  // guarded by mutex
  };
  static constexpr size_t kShardCount = 32;

  Shard& ShardOf(TQnSocket socket) {
    return shards_[static_cast<uint32_t>(socket) % kShardCount];
  }
  // The entry of a live socket with one more use, or null.
  Entry* Acquire(TQnSocket socket);
  void Release(Entry* entry);
  bool IsClosed(const Entry* entry);

  std::array<Shard, kShardCount> shards_;
  std::atomic<uint32_t> next_number_{0};
};

// One call's hold on a socket: the descriptor stays open (though perhaps shut
// down) until the use ends.
class TQnSocketUse {
 public:
  TQnSocketUse(TQnSocketTable& table, TQnSocket socket)
      : table_(&table), entry_(table.Acquire(socket)) {}
  TQnSocketUse(TQnSocketUse&& other) noexcept : table_(other.table_), entry_(other.entry_) {
    other.entry_ = nullptr;
  }
  TQnSocketUse(const TQnSocketUse&) = delete;
  TQnSocketUse& operator=(const TQnSocketUse&) = delete;
  TQnSocketUse& operator=(TQnSocketUse&&) = delete;
  ~TQnSocketUse() {
    if (entry_ != nullptr) table_->Release(entry_);
  }

  // False when the socket was unknown or already closed.
  explicit operator bool() const { return entry_ != nullptr; }
  int fd() const { return entry_->fd; }
  // True when the socket was closed while this use lasted.
  bool Closed() const { return table_->IsClosed(entry_); }

 private:
  TQnSocketTable* table_;
  TQnSocketTable::Entry* entry_;
};

#endif  // QNT_STACK_SOCKET_TABLE_H_
