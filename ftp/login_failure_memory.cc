#include "ftp/login_failure_memory.h"

#include <algorithm>

namespace {

// Doublings beyond this could overflow the count of milliseconds; the longest
// delay is reached long before.
constexpr int kMostDoublings = 16;

}  // namespace

TQnLoginFailureMemory::TQnLoginFailureMemory(Clock::duration window, size_t capacity,
                                             std::chrono::milliseconds first_delay,
                                             std::chrono::milliseconds longest_delay)
    : window_(window),
      capacity_(std::max<size_t>(capacity, 1)),
      first_delay_(first_delay),
      longest_delay_(longest_delay),
      failures_to_longest_([this] {
        int count = 0;
        while (count < kMostDoublings && DelayFor(count + 1) < longest_delay_) ++count;
        return count;
      }()) {}

std::chrono::milliseconds TQnLoginFailureMemory::DelayFor(int failures) const {
  const int doublings = std::clamp(failures - 1, 0, kMostDoublings);
  return std::min<std::chrono::milliseconds>(
      first_delay_ * (std::chrono::milliseconds::rep{1} << doublings), longest_delay_);
}

void TQnLoginFailureMemory::Forget(Remembered& entry, Clock::time_point now) const {
  const auto recent = [&](Clock::time_point failure) { return now - failure < window_; };
  const auto kept = std::find_if(entry.failures.begin(), entry.failures.end(), recent);
  entry.failures.erase(entry.failures.begin(), kept);
}

void TQnLoginFailureMemory::RecordFailure(const std::string& address, int threshold,
                                          Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = by_address_.find(address);
  if (found == by_address_.end()) {
    if (order_.size() >= capacity_) {
      by_address_.erase(order_.front().address);
      order_.pop_front();
    }
    order_.push_back(Remembered{address, {}, now});
    found = by_address_.emplace(address, std::prev(order_.end())).first;
  } else {
    order_.splice(order_.end(), order_, found->second);
  }
  Remembered& entry = *found->second;
  Forget(entry, now);
  entry.failures.push_back(now);
  const size_t most = static_cast<size_t>(std::max(threshold, failures_to_longest_));
  if (entry.failures.size() > most) {
    entry.failures.erase(entry.failures.begin(),
                         entry.failures.end() - static_cast<std::ptrdiff_t>(most));
  }
}

TQnLoginFailureMemory::Clock::time_point TQnLoginFailureMemory::AnswerTime(
    const std::string& address, int threshold, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = by_address_.find(address);
  if (found == by_address_.end()) return now;
  Remembered& entry = *found->second;
  Forget(entry, now);
  const int failures = static_cast<int>(entry.failures.size());
  if (threshold <= 0 || failures < threshold) return now;
  entry.answer_time = std::max(now, entry.answer_time) + DelayFor(failures + 1);
  return entry.answer_time;
}
