/*
 * Keeps what one FTP session knows about its log-in and turns the paths its client sends into
 * paths beneath the home. A log-in calls SetUser and then OpenHome; from then on Resolve folds a
 * path and asks Allows about the account's rules, until LogOut drops the home and Resolve answers
 * kOutside again. Start and End calls bracket transfers and listings and move state_ away from
 * kIdle and back. Snapshot copies the published fields under mutex_, so their writers take it too.
 */
#include "ftp/session_context.h"

#include <utility>

#include "platform/root_folder.h"

void TQnSessionContext::SetUser(std::string user, std::string shown, bool anonymous) {
  anonymous_ = anonymous;
  // A revocation aimed at the account used before must not end the session of the one logging in
  // now.
  revoked_.store(false);
  std::lock_guard<std::mutex> lock(mutex_);
  anonymous_shown_ = anonymous;
  user_ = std::move(user);
  shown_ = std::move(shown);
}

void TQnSessionContext::OpenHome(std::shared_ptr<const TQnAccountSettings> account,
                                 std::string home, std::shared_ptr<const TRootFolder> folder,
                                 uint64_t generation) {
  // The session thread alone uses these three, so they need no lock; home_ is copied by Snapshot
  // and changes under mutex_.
  account_ = std::move(account);
  folder_ = std::move(folder);
  generation_ = generation;
  std::lock_guard<std::mutex> lock(mutex_);
  home_ = std::move(home);
}

void TQnSessionContext::LogOut() {
  account_.reset();
  folder_.reset();
  anonymous_ = false;
  std::lock_guard<std::mutex> lock(mutex_);
  shown_.clear();
  user_.clear();
  home_.clear();
}

void TQnSessionContext::Refresh(std::shared_ptr<const TQnAccountSettings> account,
                                uint64_t generation) {
  // The old settings may be freed here, so a pointer taken from Account() earlier must not be used
  // past this call; a copy of AccountShared() keeps them alive.
  account_ = std::move(account);
  generation_ = generation;
}

TQnAccess TQnSessionContext::Resolve(std::string_view ftp_path, unsigned right,
                                     std::string& relative) const {
  if (!folder_) return TQnAccess::kOutside;
  // A name glued to the home's own ("/home" + "x") and a climb above the home
  // leave it, and a path that leaves the home names nothing.
  if (!ftp_path.empty() && ftp_path.front() != '/') return TQnAccess::kOutside;
  // Folded in place into `relative`: components are appended and ".." takes
  // the last one back off.
  relative.clear();
  size_t i = 0;
  // The pass with i equal to the size yields an empty part, so "" and a trailing slash need no
  // special case. "/a/../b" splits into "", "a", ".." and "b" and leaves "b".
  while (i <= ftp_path.size()) {
    size_t end = ftp_path.find('/', i);
    if (end == std::string_view::npos) end = ftp_path.size();
    const std::string_view part = ftp_path.substr(i, end - i);
    if (part == "..") {
      // Checked at each step, not on the final result: "/a/../../b" is refused at its second "..",
      // although it ends inside the home.
      if (relative.empty()) return TQnAccess::kOutside;
      const size_t slash = relative.rfind('/');
      // A single component has no slash before it, so erasing from 0 empties the string: "a/b"
      // becomes "a", then "".
      relative.erase(slash == std::string::npos ? 0 : slash);
    } else if (!part.empty() && part != ".") {
      if (!relative.empty()) relative += '/';
      relative += part;
    }
    i = end + 1;
  }
  if (account_ == nullptr) return TQnAccess::kGranted;
  // The rules name folders as the account sees them: "/" and the same path.
  relative.insert(relative.begin(), '/');
  const bool allowed = Allows(relative, right);
  // The caller gets "a/b", or "" for the home itself, on kDenied as well as on kGranted.
  relative.erase(relative.begin());
  return allowed ? TQnAccess::kGranted : TQnAccess::kDenied;
}

bool TQnSessionContext::Allows(std::string_view path, unsigned right) const {
  if (account_ == nullptr) return true;
  const TQnAccessRules& rules = account_->rules;
  // Entering looks at the whole subtree, so a folder without rights of its own can still be passed
  // through to one below that grants some.
  if (right == arEnter) return rules.AnyRightAtOrBelow(path);
  return (rules.RightsAt(path) & right) != 0;
}

void TQnSessionContext::SetIdentity(uint64_t id, std::chrono::system_clock::time_point connected) {
  id_.store(id, std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(mutex_);
  connected_ = connected;
}

void TQnSessionContext::StartTransfer(std::string file, TQnTransferDirection direction,
                                      int64_t size) {
  // Cleared before the state changes, so that a snapshot showing the new transfer does not carry
  // the previous count.
  transfer_bytes_.store(0, std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(mutex_);
  transferring_ = true;
  state_ = direction == tdSend ? TQnSessionState::kDownloading : TQnSessionState::kUploading;
  transfer_file_ = std::move(file);
  transfer_direction_ = direction;
  transfer_size_ = size;
  transfer_started_ = std::chrono::steady_clock::now();
}

void TQnSessionContext::EndTransfer(TQnTransferDirection direction, int64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  (direction == tdSend ? bytes_sent_ : bytes_received_) += bytes;
  // Under the same lock as the addition: with 700 bytes finished and 300 running, a snapshot shows
  // 700 and 300, or 1000 and 0.
  transfer_bytes_.store(0, std::memory_order_relaxed);
  transferring_ = false;
  state_ = TQnSessionState::kIdle;
  transfer_file_.clear();
  transfer_size_ = -1;
}

void TQnSessionContext::StartListing() {
  transfer_bytes_.store(0, std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(mutex_);
  state_ = TQnSessionState::kListing;
  transfer_direction_ = tdSend;
  transfer_size_ = -1;
  transfer_started_ = std::chrono::steady_clock::now();
}

void TQnSessionContext::EndListing() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A listing's bytes are dropped here and do not enter the session's totals.
  transfer_bytes_.store(0, std::memory_order_relaxed);
  state_ = TQnSessionState::kIdle;
}

bool TQnSessionContext::Busy() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_ != TQnSessionState::kIdle;
}

void TQnSessionContext::SetTls(bool control, bool data) {
  std::lock_guard<std::mutex> lock(mutex_);
  control_tls_ = control;
  data_tls_ = data;
}

TQnSessionSnapshot TQnSessionContext::Snapshot() const {
  TQnSessionSnapshot snapshot;
  snapshot.id = id_.load(std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(mutex_);
  snapshot.connected = connected_;
  snapshot.bytes_sent = bytes_sent_;
  snapshot.bytes_received = bytes_received_;
  snapshot.state = state_;
  snapshot.transfer_size = transfer_size_;
  // SetTransferBytes stores without the lock, so a count can still arrive after the end; while
  // idle it is hidden.
  snapshot.transfer_bytes =
      state_ == TQnSessionState::kIdle ? 0 : transfer_bytes_.load(std::memory_order_relaxed);
  snapshot.control_tls = control_tls_;
  snapshot.data_tls = data_tls_;
  snapshot.user = user_;
  snapshot.shown = shown_;
  snapshot.anonymous = anonymous_shown_;
  snapshot.logged_in = !user_.empty();
  snapshot.home = home_;
  snapshot.transferring = transferring_;
  snapshot.transfer_file = transfer_file_;
  snapshot.transfer_direction = transfer_direction_;
  snapshot.transfer_started = transfer_started_;
  return snapshot;
}
