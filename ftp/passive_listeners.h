#ifndef QNT_FTP_PASSIVE_LISTENERS_H_
#define QNT_FTP_PASSIVE_LISTENERS_H_

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "platform/native_thread.h"

class TQnDataChannelThread;

// The open passive listeners of one FTP server: how many each client address
// holds, and the end of those that no transfer command took within their
// passive wait. Without it one client could keep every passive port for as
// long as its sessions last.
//
// Threads: Add and Remove may be called from any thread. A watcher thread of
// its own, which lives as long as the registry, calls ExpireUnusedListener of
// each channel whose expiry has come, under the registry's lock; a channel
// therefore never calls the registry while it holds its own listener lock.
// Every channel has removed itself before the registry is destroyed.
class TQnPassiveListeners {
 public:
  using TClock = std::chrono::steady_clock;

  // Starts the watcher; raises TPlatformError when the system refuses the
  // thread.
  TQnPassiveListeners();
  // Ends and awaits the watcher.
  ~TQnPassiveListeners();
  TQnPassiveListeners(const TQnPassiveListeners&) = delete;
  TQnPassiveListeners& operator=(const TQnPassiveListeners&) = delete;

  // Records the listening `channel` (not owned) of the client at `client_ip`,
  // to be offered ExpireUnusedListener at `expiry`. Returns false and records
  // nothing when `share` is above 0 and that address already holds `share`
  // listeners. A channel is recorded at most once.
  bool Add(TQnDataChannelThread& channel, const std::string& client_ip, int share,
           TClock::time_point expiry);
  // Forgets `channel`, if it is recorded; once this has returned, the watcher
  // no longer calls it.
  void Remove(TQnDataChannelThread& channel);

 private:
  struct TEntry {
    std::string client_ip;
    TClock::time_point expiry;
    bool expiring = true;  // its expiry is still to come in expiries_
  };
  using TExpiry = std::pair<TClock::time_point, TQnDataChannelThread*>;

  // Forgets the entry at `it`. Under mutex_.
  void Erase(std::map<TQnDataChannelThread*, TEntry>::iterator it);
  // The watcher's body: waits for the next expiry and offers it to its channel.
  void Watch();

  std::mutex mutex_;
  std::condition_variable changed_;  // signalled for an earlier expiry and the end
  // Until when the watcher sleeps, unless woken; max while it waits for a
  // first expiry.
  TClock::time_point watching_until_ = TClock::time_point::max();  // guarded by mutex_
  std::map<TQnDataChannelThread*, TEntry> entries_;  // guarded by mutex_
  std::set<TExpiry> expiries_;                       // guarded by mutex_
  std::map<std::string, int> held_by_address_;       // guarded by mutex_
  bool ending_ = false;                              // guarded by mutex_
  TNativeThread watcher_;
};

#endif  // QNT_FTP_PASSIVE_LISTENERS_H_
