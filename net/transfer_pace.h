#ifndef QNT_NET_TRANSFER_PACE_H_
#define QNT_NET_TRANSFER_PACE_H_

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "net/rate_limit.h"

// The rate limits one connection's transfers keep: each block it moves is
// charged to every limit, and the connection waits for the latest of them,
// so the tightest limit holds. Without limits it costs nothing and never
// waits.
//
// Threads: the connection's reading thread sets the limits and paces; any
// thread may Interrupt a wait (the connection's DropSocket does).
class TQnTransferPace {
 public:
  TQnTransferPace() = default;
  TQnTransferPace(const TQnTransferPace&) = delete;
  TQnTransferPace& operator=(const TQnTransferPace&) = delete;

  // The limits of the next transfers (shared with other connections), in
  // place of earlier ones; an Interrupt before this no longer counts.
  void SetLimits(std::vector<std::shared_ptr<TQnRateLimit>> limits);
  bool Limited() const { return !limits_.empty(); }

  // `wanted`, or less when a limit's block is smaller.
  int64_t BlockSize(int64_t wanted) const;
  // Charges `bytes` just moved to every limit and waits until all of them let
  // the next block go, or until Interrupt.
  void Moved(int64_t bytes);
  // Ends the current wait and every later one until SetLimits. Any thread.
  void Interrupt();

 private:
  std::vector<std::shared_ptr<TQnRateLimit>> limits_;  // reading thread
  std::mutex mutex_;
  std::condition_variable interrupted_cv_;  // signalled when interrupted_ is set
  bool interrupted_ = false;                // guarded by mutex_
};

#endif  // QNT_NET_TRANSFER_PACE_H_
