/*
 * Slows a connection by sleeping after each block it has moved, on a condition variable so that
 * another thread can cut the sleep short.
 */
#include "net/transfer_pace.h"

#include <algorithm>
#include <utility>

void TQnTransferPace::SetLimits(std::vector<std::shared_ptr<TQnRateLimit>> limits) {
  limits_ = std::move(limits);
  std::lock_guard<std::mutex> lock(mutex_);
  interrupted_ = false;
}

int64_t TQnTransferPace::BlockSize(int64_t wanted) const {
  for (const auto& limit : limits_) {
    const int64_t block = limit->BlockSize();
    if (block > 0) wanted = std::min(wanted, block);
  }
  return wanted;
}

void TQnTransferPace::Moved(int64_t bytes) {
  if (limits_.empty()) return;
  const TQnRateLimit::Clock::time_point now = TQnRateLimit::Clock::now();
  TQnRateLimit::Clock::time_point until = now;
  // Each limit is charged, not just the tightest. With answers 0, 2 and 5 seconds ahead the wait
  // is 5 seconds, not 7.
  for (const auto& limit : limits_) until = std::max(until, limit->Charge(bytes, now));
  if (until <= now) return;
  std::unique_lock<std::mutex> lock(mutex_);
  // The flag is tested before sleeping too, so an earlier Interrupt is not missed.
  interrupted_cv_.wait_until(lock, until, [this] { return interrupted_; });
}

void TQnTransferPace::Interrupt() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    interrupted_ = true;
  }
  interrupted_cv_.notify_all();
}
