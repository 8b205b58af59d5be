#include "stack/socket_table.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

TQnSocketTable::~TQnSocketTable() {
  for (auto& [id, entry] : entries_) ::close(entry.fd);
}

TQnSocket TQnSocketTable::Add(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  // After 2^31 sockets the numbers wrap; skipping those still registered keeps
  // every live identifier unique.
  TQnSocket id;
  do {
    id = next_id_;
    next_id_ = next_id_ == INT32_MAX ? 1 : next_id_ + 1;
  } while (entries_.count(id) != 0);
  entries_.emplace(id, Entry{id, fd, 0, false});
  return id;
}

bool TQnSocketTable::Close(TQnSocket socket) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto it = entries_.find(socket);
  if (it == entries_.end() || it->second.closed) return false;
  Entry& entry = it->second;
  entry.closed = true;
  if (entry.uses == 0) {
    int fd = entry.fd;
    entries_.erase(it);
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
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(socket);
  if (it == entries_.end() || it->second.closed) return nullptr;
  ++it->second.uses;
  return &it->second;
}

void TQnSocketTable::Release(Entry* entry) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (--entry->uses > 0 || !entry->closed) return;
  int fd = entry->fd;
  entries_.erase(entry->id);
  lock.unlock();
  ::close(fd);
}

bool TQnSocketTable::IsClosed(const Entry* entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  return entry->closed;
}
