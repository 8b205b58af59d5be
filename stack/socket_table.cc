#include "stack/socket_table.h"

#include <sys/socket.h>
#include <unistd.h>

TQnSocketTable::~TQnSocketTable() {
  for (Shard& shard : shards_) {
    for (auto& [id, entry] : shard.entries) ::close(entry.fd);
  }
}

TQnSocket TQnSocketTable::Add(int fd) {
  for (;;) {
    // Identifiers run from 1 to 2^31-1 and then wrap; one still registered after
    // a wrap is skipped, so every live identifier stays unique.
    TQnSocket id = static_cast<TQnSocket>(next_number_.fetch_add(1) % INT32_MAX) + 1;
    Shard& shard = ShardOf(id);
    std::lock_guard<std::mutex> lock(shard.mutex);
    if (shard.entries.try_emplace(id, Entry{id, fd, 0, false}).second) return id;
  }
}

bool TQnSocketTable::Close(TQnSocket socket) {
  Shard& shard = ShardOf(socket);
  std::unique_lock<std::mutex> lock(shard.mutex);
  auto it = shard.entries.find(socket);
  if (it == shard.entries.end() || it->second.closed) return false;
  Entry& entry = it->second;
  entry.closed = true;
  if (entry.uses == 0) {
    int fd = entry.fd;
    shard.entries.erase(it);
    lock.unlock();
    ::close(fd);
    return true;
  }
  // The closer takes a use of its own, so the descriptor it shuts down cannot
  // be closed (and its number reused) by a call returning meanwhile.
  ++entry.uses;
  lock.unlock();
  ::shutdown(entry.fd, SHUT_RDWR);
  Release(&entry);
  return true;
}

TQnSocketTable::Entry* TQnSocketTable::Acquire(TQnSocket socket) {
  Shard& shard = ShardOf(socket);
  std::lock_guard<std::mutex> lock(shard.mutex);
  auto it = shard.entries.find(socket);
  if (it == shard.entries.end() || it->second.closed) return nullptr;
  ++it->second.uses;
  return &it->second;
}

void TQnSocketTable::Release(Entry* entry) {
  Shard& shard = ShardOf(entry->id);
  std::unique_lock<std::mutex> lock(shard.mutex);
  if (--entry->uses > 0 || !entry->closed) return;
  int fd = entry->fd;
  shard.entries.erase(entry->id);
  lock.unlock();
  ::close(fd);
}

bool TQnSocketTable::IsClosed(const Entry* entry) {
  Shard& shard = ShardOf(entry->id);
  std::lock_guard<std::mutex> lock(shard.mutex);
  return entry->closed;
}
