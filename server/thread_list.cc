/*
 * Keeps raw thread pointers in a vector behind one mutex. Remove wakes the waiters, which test the
 * size again under that mutex; additions signal nothing, since a longer list cannot end a wait.
 */
#include "server/thread_list.h"

#include <algorithm>

void TQnThreadList::Add(TQnThread* thread) {
  std::lock_guard<std::mutex> lock(mutex_);
  threads_.push_back(thread);
}

bool TQnThreadList::AddIfFewerThan(TQnThread* thread, size_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  // With n = 2 and two threads listed, 2 >= 2 refuses a third.
  if (threads_.size() >= n) return false;
  threads_.push_back(thread);
  return true;
}

void TQnThreadList::Remove(TQnThread* thread) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = std::find(threads_.begin(), threads_.end(), thread);
  if (found == threads_.end()) return;
  threads_.erase(found);
  // Signalled under the lock: a waiter that sees the list empty may free it, and
  // the remover must not touch it after the lock is gone.
  removed_.notify_all();
}

bool TQnThreadList::Contains(TQnThread* thread) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::find(threads_.begin(), threads_.end(), thread) != threads_.end();
}

size_t TQnThreadList::Count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_.size();
}

bool TQnThreadList::HasFewerThan(size_t n) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_.size() < n;
}

bool TQnThreadList::WaitUntilFewerThan(size_t n, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The size is tested before the first wait, so a deadline already past still gives true when the
  // list is short enough.
  return removed_.wait_until(lock, deadline, [&] { return threads_.size() < n; });
}

void TQnThreadList::WaitUntilFewerThan(size_t n) {
  std::unique_lock<std::mutex> lock(mutex_);
  // n = 1 waits for an empty list; n = 0 would never return, as no size is below 0.
  removed_.wait(lock, [&] { return threads_.size() < n; });
}
