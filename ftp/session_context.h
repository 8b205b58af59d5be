#ifndef QNT_FTP_SESSION_CONTEXT_H_
#define QNT_FTP_SESSION_CONTEXT_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "ftp/data_channel_thread.h"
#include "ftp/storage_quota.h"
#include "net/rate_limit.h"
#include "ftp/user_settings.h"

class TRootFolder;

// What became of a path asked for by a file command.
enum class TQnAccess {
  kGranted,  // inside the home, and the right holds there
  kDenied,   // inside the home, but the right does not hold: 550 "Permission denied."
  kOutside,  // no home yet, or the path names nothing (it left the home)
};

// What a session is doing, as the sessions view shows it.
enum class TQnSessionState { kIdle, kListing, kDownloading, kUploading };

// A session as other threads see it: a copy, taken without stopping the
// session.
struct TQnSessionSnapshot {
  uint64_t id = 0;  // the server's number for the session, 1 for its first
  std::chrono::system_clock::time_point connected;
  std::string client_address;
  std::string user;   // the name given to USER; empty before log-in
  std::string shown;  // as logs show it: the name, or "anonymous (password)"
  bool anonymous = false;
  bool logged_in = false;
  std::string home;   // the FTP path of the home beneath the root
  bool transferring = false;  // a file transfer runs (not a listing)
  TQnSessionState state = TQnSessionState::kIdle;
  std::string transfer_file;  // the FTP path of the running transfer
  TQnTransferDirection transfer_direction = tdSend;
  std::chrono::steady_clock::time_point transfer_started;
  int64_t transfer_bytes = 0;  // moved so far by the running transfer or listing
  int64_t transfer_size = -1;  // what it is to move; -1: not known (an upload)
  int64_t bytes_sent = 0;      // finished transfers, this session
  int64_t bytes_received = 0;
  bool control_tls = false;  // the control connection runs TLS
  bool data_tls = false;     // data connections run TLS (PROT P)
};

// Everything about one session that is not the protocol state: who the client
// is, which account it logged in with, what that account may do and where,
// the bytes it moved and its current transfer. One per session, a member of
// the session; small (no buffers), since every idle session carries one.
//
// Threads: the account, the home and Resolve are the session thread's alone.
// The published part (user, log-in, home, transfer) is written by the session
// thread under the context's own mutex, rarely (log-in, start and end of a
// transfer); the byte counts and the revocation are atomics. Any thread that
// holds the server's session list may read those through Snapshot.
class TQnSessionContext {
 public:
  TQnSessionContext() = default;
  TQnSessionContext(const TQnSessionContext&) = delete;
  TQnSessionContext& operator=(const TQnSessionContext&) = delete;

  // --- session thread ---------------------------------------------------------
  // Who logged in, as the log-in found it: `user` the name given, `shown` the
  // name as logs and views show it ("anonymous (password)" for an anonymous
  // log-in). Called before the application opens the home.
  void SetUser(std::string user, std::string shown, bool anonymous);
  // The account's settings and its home: `home` the FTP path of the home
  // beneath the root, `folder` that home opened (shared: every session of a
  // home may hold it), `generation` the settings' reload count they came from.
  void OpenHome(std::shared_ptr<const TQnAccountSettings> account, std::string home,
                std::shared_ptr<const TRootFolder> folder, uint64_t generation);
  // Back to no account (REIN, USER).
  void LogOut();
  // The account's settings after a reload changed them: rights apply from the
  // session's next command.
  void Refresh(std::shared_ptr<const TQnAccountSettings> account, uint64_t generation);

  // The name the session logged in with (empty before), as shown, whether it
  // is anonymous, the settings it has and the reload count they came from.
  const std::string& User() const { return user_; }
  const std::string& Shown() const { return shown_; }
  bool Anonymous() const { return anonymous_; }
  const TQnAccountSettings* Account() const { return account_.get(); }
  uint64_t Generation() const { return generation_; }
  // The home opened beneath the root; none before log-in.
  const TRootFolder* HomeFolder() const { return folder_.get(); }
  // The same home and settings as shared owners, for what outlives the
  // command (a listing read on the data channel's thread).
  const std::shared_ptr<const TRootFolder>& HomeShared() const { return folder_; }
  const std::shared_ptr<const TQnAccountSettings>& AccountShared() const { return account_; }
  const std::string& Home() const { return home_; }

  // The one way from an FTP path of the session to a file: folds `ftp_path`
  // ("." and ".." resolved; one that does not start with "/" or climbs above
  // the home leaves it and names nothing: kOutside), checks that
  // `right` (one TQnRight, or arEnter) holds there and sets `relative` to the
  // path beneath the home folder. Costs a fold of the path and one comparison
  // per folder that has rights of its own.
  TQnAccess Resolve(std::string_view ftp_path, unsigned right, std::string& relative) const;
  // Whether `right` holds at the folded FTP path `path` (arEnter: whether some
  // folder at or below it grants any right). True before any account is set.
  bool Allows(std::string_view path, unsigned right) const;

  // The session's number and when its client connected; once, when it
  // begins.
  void SetIdentity(uint64_t id, std::chrono::system_clock::time_point connected);
  uint64_t Id() const { return id_.load(std::memory_order_relaxed); }
  // A transfer of `file` (FTP path) starts, of `size` bytes (-1: not known) /
  // the running one ended, having moved `bytes`. End may run on the data
  // channel's thread.
  void StartTransfer(std::string file, TQnTransferDirection direction, int64_t size = -1);
  void EndTransfer(TQnTransferDirection direction, int64_t bytes);
  // A listing is sent / it ended. End may run on the data channel's thread.
  void StartListing();
  void EndListing();
  // Whether a file transfer or a listing runs.
  bool Busy() const;
  // The bytes the running transfer or listing moved so far. The data
  // channel's thread, as they cross.
  void SetTransferBytes(int64_t bytes) { transfer_bytes_.store(bytes, std::memory_order_relaxed); }
  // Whether the control connection and the data connections run TLS.
  void SetTls(bool control, bool data);

  // The storage usage of the home, when its quota is counted (the account has
  // one, or another account of the same home has); none otherwise. Set with
  // the home, after OpenHome; cleared by LogOut.
  const std::shared_ptr<TQnStorageUsage>& StorageUsage() const { return storage_usage_; }
  void SetStorageUsage(std::shared_ptr<TQnStorageUsage> usage) {
    storage_usage_ = std::move(usage);
  }

  // --- any thread ---------------------------------------------------------------
  // The session's own limit of `direction` (SessionDownloadRate,
  // SessionUploadRate), made with the context; its rate is set when a
  // transfer starts and by a reload.
  const std::shared_ptr<TQnRateLimit>& SessionLimit(TQnTransferDirection direction) const {
    return session_limits_[direction == tdSend ? 0 : 1];
  }
  // A reload removed or disabled the account: the session is to end with 421
  // once its running transfer, if any, has completed.
  void Revoke() { revoked_.store(true); }
  bool Revoked() const { return revoked_.load(); }
  // The operator ends the session: 426 for a running transfer, then 421 and
  // the close.
  void Kick() { kicked_.store(true); }
  bool Kicked() const { return kicked_.load(); }
  // A copy of the published part; `client_address` is left to the caller,
  // which knows it from the session.
  TQnSessionSnapshot Snapshot() const;

 private:
  // Session thread only.
  std::shared_ptr<const TQnAccountSettings> account_;
  std::shared_ptr<const TRootFolder> folder_;
  uint64_t generation_ = 0;
  bool anonymous_ = false;
  std::shared_ptr<TQnStorageUsage> storage_usage_;
  const std::shared_ptr<TQnRateLimit> session_limits_[2] = {std::make_shared<TQnRateLimit>(),
                                                           std::make_shared<TQnRateLimit>()};
  std::atomic<uint64_t> id_{0};  // 0 until the session has begun

  mutable std::mutex mutex_;
  // Written on the session thread under mutex_, so that thread reads them
  // without it; other threads only under mutex_.
  std::string shown_;
  std::string user_;
  std::string home_;
  bool anonymous_shown_ = false;  // anonymous_, for other threads
  bool transferring_ = false;  // guarded by mutex_
  std::string transfer_file_;  // guarded by mutex_
  TQnTransferDirection transfer_direction_ = tdSend;           // guarded by mutex_
  std::chrono::steady_clock::time_point transfer_started_;     // guarded by mutex_
  TQnSessionState state_ = TQnSessionState::kIdle;             // guarded by mutex_
  int64_t transfer_size_ = -1;                                 // guarded by mutex_
  std::chrono::system_clock::time_point connected_;            // guarded by mutex_
  bool control_tls_ = false;                                   // guarded by mutex_
  bool data_tls_ = false;                                      // guarded by mutex_
  // Finished transfers; added to under mutex_ as the running one's count
  // goes back to 0, so that a snapshot never counts a transfer twice.
  int64_t bytes_sent_ = 0;                                     // guarded by mutex_
  int64_t bytes_received_ = 0;                                 // guarded by mutex_
  std::atomic<int64_t> transfer_bytes_{0};
  std::atomic<bool> revoked_{false};
  std::atomic<bool> kicked_{false};
};

#endif  // QNT_FTP_SESSION_CONTEXT_H_
