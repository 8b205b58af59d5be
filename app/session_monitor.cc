/*
 * Polls a snapshot source and turns each snapshot into a finished view that readers pick up
 * through a shared pointer. Start launches a thread whose Run loop alternates Sample, the callback
 * and a wait that Stop cuts short. Byte counts kept per session id from one sample to the next
 * give the row rates, and their summed growth fills the history points. That bookkeeping is used
 * without the lock, which covers just the published pointer and the stop flag.
 */
#include "app/session_monitor.h"

#include <algorithm>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration span) { return std::chrono::duration<double>(span).count(); }

}  // namespace

const char* SessionStateText(TQnSessionState state) {
  switch (state) {
    case TQnSessionState::kIdle: return "idle";
    case TQnSessionState::kListing: return "listing";
    case TQnSessionState::kDownloading: return "downloading";
    case TQnSessionState::kUploading: return "uploading";
  }
  return "idle";
}

TSessionMonitor::TSessionMonitor(std::function<TQnServerSnapshot()> source)
    : source_(std::move(source)), latest_(std::make_shared<TSessionsView>()) {}

TSessionMonitor::~TSessionMonitor() { Stop(); }

void TSessionMonitor::Start(std::chrono::milliseconds period,
                            std::function<void(const TSessionsView&)> on_sample) {
  thread_ = std::thread([this, period, on_sample = std::move(on_sample)] { Run(period, on_sample); });
}

void TSessionMonitor::Stop() {
  {
    // Setting the flag under the lock keeps Run from missing the wake-up between testing it and
    // falling asleep. The lock must be released before the join, because Run needs it to leave its
    // wait.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void TSessionMonitor::Run(std::chrono::milliseconds period,
                          const std::function<void(const TSessionsView&)>& on_sample) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    // Sample and Latest take this same non-recursive mutex, so holding it here would deadlock.
    lock.unlock();
    Sample(Clock::now());
    if (on_sample) on_sample(*Latest());
    lock.lock();
    wake_.wait_for(lock, period, [this] { return stopping_; });
  }
}

std::shared_ptr<const TSessionsView> TSessionMonitor::Latest() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return latest_;
}

void TSessionMonitor::Sample(Clock::time_point now) {
  TQnServerSnapshot snapshot = source_();
  auto view = std::make_shared<TSessionsView>();
  view->taken = std::chrono::system_clock::now();
  if (!sampled_) {
    second_start_ = now;
    sampled_ = true;
  }
  std::sort(snapshot.sessions.begin(), snapshot.sessions.end(),
            [](const TQnSessionSnapshot& a, const TQnSessionSnapshot& b) { return a.id < b.id; });
  // Rebuilt on each sample from the sessions present, so the track of a session that has gone is
  // dropped.
  std::map<uint64_t, TTrack> tracks;
  double down = 0;
  double up = 0;
  for (const TQnSessionSnapshot& session : snapshot.sessions) {
    const bool sending = session.state == TQnSessionState::kDownloading ||
                         session.state == TQnSessionState::kListing;
    // Adding the running transfer's bytes lets the count grow while it runs: 1000 sent before and
    // 300 so far give 1300.
    const int64_t sent = session.bytes_sent + (sending ? session.transfer_bytes : 0);
    const int64_t received =
        session.bytes_received + (session.state == TQnSessionState::kUploading ? session.transfer_bytes : 0);
    TTrack track;
    auto old = tracks_.find(session.id);
    if (old != tracks_.end()) {
      track = std::move(old->second);
      // A listing's bytes leave the count when it ends: no negative flow.
      down += std::max<int64_t>(0, sent - track.sent);
      up += std::max<int64_t>(0, received - track.received);
      if (sent != track.sent || received != track.received) track.last_change = now;
    } else {
      // A session seen for the first time only sets its baseline; bytes it moved earlier are not
      // counted as flow.
      track.last_change = now;
    }
    track.sent = sent;
    track.received = received;
    const int64_t moved = sent + received;
    // With samples at 0, 400, 800, 1200 and 1600 ms, the last one drops the 0 ms entry and
    // measures from 400 ms, a span of 1.2 s.
    track.recent.emplace_back(now, moved);
    // A second of samples, and the one before it to measure from.
    while (track.recent.size() > 2 && now - track.recent[1].first >= std::chrono::seconds(1)) {
      track.recent.erase(track.recent.begin());
    }

    TSessionRow row;
    row.id = session.id;
    row.user = session.shown;
    row.client_address = session.client_address;
    row.connected = session.connected;
    row.state = session.state;
    row.file = session.transfer_file;
    row.bytes = session.transfer_bytes;
    row.size = session.transfer_size;
    row.control_tls = session.control_tls;
    row.data_tls = session.data_tls;
    const auto& first = track.recent.front();
    // The second test avoids dividing by zero on a session's first sample, when the front entry is
    // the one just added.
    if (now - track.last_change < kRateIdle && now > first.first) {
      row.current_rate = std::max<int64_t>(0, moved - first.second) / Seconds(now - first.first);
    }
    if (session.state != TQnSessionState::kIdle && now > session.transfer_started) {
      row.average_rate = session.transfer_bytes / Seconds(now - session.transfer_started);
    }
    if (session.transferring) ++view->transfers;
    view->rows.push_back(std::move(row));
    tracks.emplace(session.id, std::move(track));
  }
  tracks_ = std::move(tracks);

  second_down_ += down;
  second_up_ += up;
  const Clock::duration elapsed = now - second_start_;
  // Dividing by the real span keeps late samples right: 3000 bytes over 1.2 s is stored as 2500
  // bytes/s.
  if (elapsed >= std::chrono::seconds(1)) {
    const double seconds = Seconds(elapsed);
    history_.push_back({second_down_ / seconds, second_up_ / seconds,
                        static_cast<int>(snapshot.sessions.size())});
    if (history_.size() > static_cast<size_t>(kHistorySeconds)) history_.erase(history_.begin());
    second_start_ = now;
    second_down_ = 0;
    second_up_ = 0;
  }
  view->history = history_;
  // Cleared only now, since the history point above needs the session count.
  snapshot.sessions.clear();
  view->totals = std::move(snapshot);
  std::lock_guard<std::mutex> lock(mutex_);
  latest_ = std::move(view);
}
