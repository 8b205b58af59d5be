#ifndef QNT_NET_RATE_LIMIT_H_
#define QNT_NET_RATE_LIMIT_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

// A bandwidth limit that any number of transfers share: a token bucket that
// fills at Rate bytes a second and holds at most kBurst of it. A transfer
// moves a block of at most BlockSize bytes, charges what it moved and waits
// until the time Charge gives. Every charge takes its place behind the charges
// before it, so transfers that move blocks of the same size take equal turns.
//
// Threads: any, at once; Charge holds the limit's lock for the arithmetic
// only, never while a transfer waits.
class TQnRateLimit {
 public:
  using Clock = std::chrono::steady_clock;

  // How much an idle limit lets through at once, as time at the full rate.
  static constexpr std::chrono::milliseconds kBurst{100};
  // The share of a second's bytes that makes one block, and the bounds of a
  // block: small enough that a turn comes often, large enough that a fast
  // limit costs few system calls.
  static constexpr int64_t kBlocksPerSecond = 40;
  static constexpr int64_t kSmallestBlock = 1024;
  static constexpr int64_t kLargestBlock = 1024 * 1024;

  // `bytes_per_second` 0 or less: no limit.
  explicit TQnRateLimit(int64_t bytes_per_second = 0) { SetRate(bytes_per_second); }
  TQnRateLimit(const TQnRateLimit&) = delete;
  TQnRateLimit& operator=(const TQnRateLimit&) = delete;

  // The rate in bytes a second (0: no limit). A change applies to every
  // transfer that shares the limit from its next block on. Any thread.
  int64_t Rate() const { return rate_.load(); }
  void SetRate(int64_t bytes_per_second);

  // The most bytes a transfer should move before its next Charge; 0 when
  // there is no limit.
  int64_t BlockSize() const;

  // Counts `bytes` just moved at `now` and returns the time before which the
  // transfer that moved them must move nothing more (at or before `now`
  // while the bucket still held them; `now` without a limit).
  Clock::time_point Charge(int64_t bytes, Clock::time_point now);

 private:
  std::atomic<int64_t> rate_{0};
  std::mutex mutex_;
  // The time by which every byte charged so far is paid for at the rate.
  Clock::time_point paid_until_{};  // guarded by mutex_
};

#endif  // QNT_NET_RATE_LIMIT_H_
