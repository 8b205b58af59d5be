#ifndef QNT_FTP_LOGIN_FAILURE_MEMORY_H_
#define QNT_FTP_LOGIN_FAILURE_MEMORY_H_

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

// The failed log-ins of each client address, remembered beyond the sessions
// they were made in, so that a guesser who hangs up after every guess and
// connects again is slowed as one who guesses in a single session is.
// Bounded: a failure is forgotten `window` after it was made, and of at most
// `capacity` addresses, the one whose last failure is oldest is forgotten
// first. Any thread: each operation holds the memory's lock for itself.
class TQnLoginFailureMemory {
 public:
  using Clock = std::chrono::steady_clock;

  // `first_delay` and `longest_delay` shape DelayFor.
  TQnLoginFailureMemory(Clock::duration window, size_t capacity,
                        std::chrono::milliseconds first_delay,
                        std::chrono::milliseconds longest_delay);
  TQnLoginFailureMemory(const TQnLoginFailureMemory&) = delete;
  TQnLoginFailureMemory& operator=(const TQnLoginFailureMemory&) = delete;

  // The pause before the answer to the `failures`-th failure (1 the first):
  // first_delay, doubled for each failure before it, at most longest_delay.
  std::chrono::milliseconds DelayFor(int failures) const;

  // Records a failed log-in from `address` at `now`. Of an address, no more
  // failures are kept than `threshold` and what DelayFor needs to reach
  // longest_delay.
  void RecordFailure(const std::string& address, int threshold, Clock::time_point now);

  // When an attempt to log in from `address` at `now` may be answered,
  // whatever its outcome. `now` while the address has fewer than `threshold`
  // failures within the window before `now` (always when `threshold` is 0);
  // otherwise DelayFor(those failures + 1) after the later of `now` and the
  // time the address's previous attempt was given, so that attempts in
  // parallel sessions are answered one after another. The time returned is
  // reserved for this attempt.
  Clock::time_point AnswerTime(const std::string& address, int threshold, Clock::time_point now);

 private:
  struct Remembered {
    std::string address;
    std::vector<Clock::time_point> failures;  // oldest first
    Clock::time_point answer_time;            // the latest one AnswerTime gave
  };
  using Order = std::list<Remembered>;

  // Drops the failures of `entry` made longer than the window before `now`.
  void Forget(Remembered& entry, Clock::time_point now) const;

  const Clock::duration window_;
  const size_t capacity_;
  const std::chrono::milliseconds first_delay_;
  const std::chrono::milliseconds longest_delay_;
  const int failures_to_longest_;  // the least count at which DelayFor(count + 1) is longest

  std::mutex mutex_;
  Order order_;  // guarded by mutex_; the address that failed last comes last
  std::unordered_map<std::string, Order::iterator> by_address_;  // guarded by mutex_
};

#endif  // QNT_FTP_LOGIN_FAILURE_MEMORY_H_
