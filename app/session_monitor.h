#ifndef QNT_APP_SESSION_MONITOR_H_
#define QNT_APP_SESSION_MONITOR_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ftp/server_counters.h"

// One session as the sessions table, /sessions and `qntftpd --who` show it.
struct TSessionRow {
  uint64_t id = 0;
  std::string user;  // as the logs show it; empty before log-in
  std::string client_address;
  std::chrono::system_clock::time_point connected;
  TQnSessionState state = TQnSessionState::kIdle;
  std::string file;       // the running transfer's FTP path
  int64_t bytes = 0;      // moved so far by the running transfer or listing
  int64_t size = -1;      // what it is to move (-1: not known)
  double current_rate = 0;  // bytes/s over the last second; 0 after 2 s without a byte
  double average_rate = 0;  // bytes/s of the running transfer since it began
  bool control_tls = false;
  bool data_tls = false;
};

// The server's throughput in one second of the chart.
struct TThroughputPoint {
  double down = 0;  // bytes/s sent to clients
  double up = 0;    // bytes/s received from clients
  int sessions = 0;
};

// The server as the operator's views show it at one moment.
struct TSessionsView {
  std::chrono::system_clock::time_point taken;
  std::vector<TSessionRow> rows;           // by id, the oldest session first
  std::vector<TThroughputPoint> history;   // one point a second, the oldest first
  TQnServerSnapshot totals;                // the counters (its sessions left empty)
  int transfers = 0;                       // file transfers running now
};

// Words for a session's state: "idle", "listing", "downloading", "uploading".
const char* SessionStateText(TQnSessionState state);

// Turns the server's snapshots into the operator's view: rows with current and
// average rates, and the last five minutes of throughput. Samples a few times
// a second on a thread of its own, so that no view ever reads a session, and
// publishes each view whole; readers take the latest without a copy.
//
// Threads: Start and Stop on the owner's thread; Latest on any thread; the
// sample callback on the monitor's thread.
class TSessionMonitor {
 public:
  // The seconds of throughput the history keeps.
  static constexpr int kHistorySeconds = 300;
  // How long a session may move no byte before its current rate shows 0.
  static constexpr std::chrono::seconds kRateIdle{2};

  // `source` gives the server's snapshot; it must outlive the monitor.
  explicit TSessionMonitor(std::function<TQnServerSnapshot()> source);
  // Stops the thread.
  ~TSessionMonitor();
  TSessionMonitor(const TSessionMonitor&) = delete;
  TSessionMonitor& operator=(const TSessionMonitor&) = delete;

  // Samples every `period` until Stop, calling `on_sample` (may be empty)
  // with each new view on the monitor's thread. Once.
  void Start(std::chrono::milliseconds period,
             std::function<void(const TSessionsView&)> on_sample = nullptr);
  // Ends the thread and waits for it; nothing when it does not run.
  void Stop();

  // Takes one sample as of `now` and publishes it. The monitor's thread, or a
  // test driving a monitor that was not started.
  void Sample(std::chrono::steady_clock::time_point now);
  // The latest view (an empty one before the first sample). Any thread.
  std::shared_ptr<const TSessionsView> Latest() const;

 private:
  // What the rates of one session are computed from.
  struct TTrack {
    int64_t sent = 0;
    int64_t received = 0;
    std::chrono::steady_clock::time_point last_change;
    // Moved bytes at recent samples, for the rate over the last second.
    std::vector<std::pair<std::chrono::steady_clock::time_point, int64_t>> recent;
  };

  void Run(std::chrono::milliseconds period, const std::function<void(const TSessionsView&)>& on_sample);

  const std::function<TQnServerSnapshot()> source_;
  // The monitor's thread (or the test's) alone.
  std::map<uint64_t, TTrack> tracks_;
  std::vector<TThroughputPoint> history_;
  std::chrono::steady_clock::time_point second_start_;
  double second_down_ = 0;
  double second_up_ = 0;
  bool sampled_ = false;

  mutable std::mutex mutex_;
  std::shared_ptr<const TSessionsView> latest_;  // guarded by mutex_
  bool stopping_ = false;                        // guarded by mutex_
  std::condition_variable wake_;
  std::thread thread_;
};

#endif  // QNT_APP_SESSION_MONITOR_H_
