#ifndef QNT_TESTS_SERVER_EVENT_LOG_H_
#define QNT_TESTS_SERVER_EVENT_LOG_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// Events recorded from any thread, with bounded waits for what a test expects.
class EventLog {
 public:
  void Add(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
    changed_.notify_all();
  }
  std::vector<std::string> Events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  int CountOf(const std::string& event) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int count = 0;
    for (const std::string& e : events_) count += e == event;
    return count;
  }
  // Waits up to `timeout` until `event` has been recorded `times` times.
  bool WaitFor(const std::string& event, int times = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      int count = 0;
      for (const std::string& e : events_) count += e == event;
      return count >= times;
    });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;  // guarded by mutex_
};

// Polls `condition` until it holds or `timeout` passes (for state that has no
// signal of its own, such as a list count); sleeps between looks.
bool Eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(5));

#endif  // QNT_TESTS_SERVER_EVENT_LOG_H_
