#include "ftp/passive_listeners.h"

#include "ftp/data_channel_thread.h"

namespace {

// The watcher only waits and closes sockets.
constexpr size_t kWatcherStackSize = 128 * 1024;

}  // namespace

TQnPassiveListeners::TQnPassiveListeners() {
  // Started here rather than with the first listener, so that a server that
  // has served holds no more threads than one that has not.
  watcher_.Start([this] { Watch(); }, kWatcherStackSize);
}

TQnPassiveListeners::~TQnPassiveListeners() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ending_ = true;
  }
  changed_.notify_all();
  watcher_.Join();
}

bool TQnPassiveListeners::Add(TQnDataChannelThread& channel, const std::string& client_ip,
                              int share, TClock::time_point expiry) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto held = held_by_address_.find(client_ip);
  if (share > 0 && held != held_by_address_.end() && held->second >= share) return false;
  ++held_by_address_[client_ip];
  entries_[&channel] = TEntry{client_ip, expiry};
  expiries_.emplace(expiry, &channel);
  // A later expiry needs no wake-up: the watcher looks again before it comes.
  // With one passive wait for all, that spares nearly every one.
  if (expiry < watching_until_) changed_.notify_one();
  return true;
}

void TQnPassiveListeners::Remove(TQnDataChannelThread& channel) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = entries_.find(&channel);
  if (it != entries_.end()) Erase(it);
}

void TQnPassiveListeners::Erase(std::map<TQnDataChannelThread*, TEntry>::iterator it) {
  if (it->second.expiring) expiries_.erase(TExpiry(it->second.expiry, it->first));
  const auto held = held_by_address_.find(it->second.client_ip);
  if (--held->second == 0) held_by_address_.erase(held);
  entries_.erase(it);
}

void TQnPassiveListeners::Watch() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!ending_) {
    if (expiries_.empty()) {
      watching_until_ = TClock::time_point::max();
      changed_.wait(lock);
      continue;
    }
    const TExpiry next = *expiries_.begin();
    if (TClock::now() < next.first) {
      // Until then even if that listener goes away meanwhile; Add wakes the
      // watcher for an earlier one.
      watching_until_ = next.first;
      changed_.wait_until(lock, next.first);
      continue;
    }
    expiries_.erase(expiries_.begin());
    const auto it = entries_.find(next.second);
    it->second.expiring = false;
    // A listener that a transfer took stays counted until its wait for the
    // client closes it and its channel removes it.
    if (next.second->ExpireUnusedListener()) Erase(it);
  }
}
