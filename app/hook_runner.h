#ifndef QNT_APP_HOOK_RUNNER_H_
#define QNT_APP_HOOK_RUNNER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class TChildProcess;

// One run of a hook program for an event that ended.
struct THookEvent {
  std::string hook;     // the setting that names the program, e.g. "AfterUpload"
  std::string program;  // the program's path
  std::string subject;  // what the log lines name: the event and its file or user
  // The facts the program finds in its environment, e.g. {"QNT_EVENT", "upload"}.
  std::vector<std::pair<std::string, std::string>> facts;
};

// How many hooks run and wait at most, and how long one may run.
struct THookLimits {
  int max_running = 4;
  int max_queued = 1000;
  std::chrono::milliseconds timeout{60000};
};

// Runs hook programs for the server's events on worker threads of its own,
// so that no session ever waits for a hook: Post only queues. At most
// max_running hooks run at once and max_queued events wait for a worker (a
// free worker takes an event at once, also with max_queued 0); an event beyond
// that is dropped and counted, and the log says when dropping begins and how
// many went once there is room again. A hook that runs longer than the
// time-out is ended, its group with it. Each run logs its exit status (or
// what ended it) and the first lines of its output. A slow or failing hook
// holds up only its own worker.
//
// Threads: made and stopped on one thread; Post from any thread. `log` is
// called from the workers and from Post, never under the runner's lock.
class THookRunner {
 public:
  // Lines of a hook's output that go to the log; the rest is counted.
  static constexpr int kLoggedOutputLines = 5;
  // How long an ended hook has between SIGTERM and SIGKILL.
  static constexpr std::chrono::milliseconds kEndGrace{2000};

  // Starts limits.max_running workers. Every hook gets `environment`
  // ("NAME=value" entries) with its event's facts added, replacing entries of
  // the same names.
  THookRunner(const THookLimits& limits, std::vector<std::string> environment,
              std::function<void(const std::string&)> log);
  // Stops, as Stop does.
  ~THookRunner();
  THookRunner(const THookRunner&) = delete;
  THookRunner& operator=(const THookRunner&) = delete;

  // Queues `event` for a worker; never waits for one. Dropped (and counted)
  // when max_queued events wait already or the runner is stopping.
  void Post(THookEvent event);
  // Events dropped so far because the queue was full.
  int64_t Dropped() const;
  // Refuses further events, drops those still waiting (the log says how
  // many), ends the running hooks (SIGTERM, then SIGKILL after kEndGrace) and
  // waits for every worker. Idempotent.
  void Stop();

 private:
  void Work();
  void Run(const THookEvent& event);
  std::vector<std::string> EnvironmentOf(const THookEvent& event) const;

  const THookLimits limits_;
  const int workers_count_;
  const std::vector<std::string> environment_;
  const std::function<void(const std::string&)> log_;

  mutable std::mutex mutex_;
  std::condition_variable work_ready_;
  std::deque<THookEvent> queue_;         // guarded by mutex_
  std::vector<TChildProcess*> running_;  // guarded by mutex_
  bool stopping_ = false;                // guarded by mutex_
  int busy_ = 0;                         // guarded by mutex_; workers running a hook
  int64_t dropped_ = 0;                  // guarded by mutex_
  int64_t dropped_since_full_ = 0;       // guarded by mutex_; since dropping began
  bool full_ = false;                    // guarded by mutex_; dropping has begun
  std::vector<std::thread> workers_;     // the owner's thread only
};

#endif  // QNT_APP_HOOK_RUNNER_H_
