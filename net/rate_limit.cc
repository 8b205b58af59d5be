#include "net/rate_limit.h"

#include <algorithm>

void TQnRateLimit::SetRate(int64_t bytes_per_second) {
  rate_.store(std::max<int64_t>(0, bytes_per_second));
}

int64_t TQnRateLimit::BlockSize() const {
  const int64_t rate = rate_.load();
  if (rate == 0) return 0;
  return std::clamp(rate / kBlocksPerSecond, kSmallestBlock, kLargestBlock);
}

TQnRateLimit::Clock::time_point TQnRateLimit::Charge(int64_t bytes, Clock::time_point now) {
  const int64_t rate = rate_.load();
  if (rate == 0 || bytes <= 0) return now;
  const auto cost = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(bytes) / static_cast<double>(rate)));
  std::lock_guard<std::mutex> lock(mutex_);
  // An idle limit has saved up at most the burst; paying from an earlier time
  // would let a transfer that starts late catch up at any speed.
  paid_until_ = std::max(paid_until_, now - std::chrono::duration_cast<Clock::duration>(kBurst)) +
                cost;
  return paid_until_;
}
