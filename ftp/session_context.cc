#include "ftp/session_context.h"

#include <utility>

#include "platform/root_folder.h"

void TQnSessionContext::SetUser(std::string user, std::string shown, bool anonymous) {
  anonymous_ = anonymous;
  revoked_.store(false);
  std::lock_guard<std::mutex> lock(mutex_);
  anonymous_shown_ = anonymous;
  user_ = std::move(user);
  shown_ = std::move(shown);
}

void TQnSessionContext::OpenHome(std::shared_ptr<const TQnAccountSettings> account,
                                 std::string home, std::shared_ptr<const TRootFolder> folder,
                                 uint64_t generation) {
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
  while (i <= ftp_path.size()) {
    size_t end = ftp_path.find('/', i);
    if (end == std::string_view::npos) end = ftp_path.size();
    const std::string_view part = ftp_path.substr(i, end - i);
    if (part == "..") {
      if (relative.empty()) return TQnAccess::kOutside;
      const size_t slash = relative.rfind('/');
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
  relative.erase(relative.begin());
  return allowed ? TQnAccess::kGranted : TQnAccess::kDenied;
}

bool TQnSessionContext::Allows(std::string_view path, unsigned right) const {
  if (account_ == nullptr) return true;
  const TQnAccessRules& rules = account_->rules;
  if (right == arEnter) return rules.AnyRightAtOrBelow(path);
  return (rules.RightsAt(path) & right) != 0;
}

void TQnSessionContext::StartTransfer(std::string file, TQnTransferDirection direction) {
  std::lock_guard<std::mutex> lock(mutex_);
  transferring_ = true;
  transfer_file_ = std::move(file);
  transfer_direction_ = direction;
  transfer_started_ = std::chrono::steady_clock::now();
}

void TQnSessionContext::EndTransfer(TQnTransferDirection direction, int64_t bytes) {
  (direction == tdSend ? bytes_sent_ : bytes_received_).fetch_add(bytes);
  std::lock_guard<std::mutex> lock(mutex_);
  transferring_ = false;
  transfer_file_.clear();
}

TQnSessionSnapshot TQnSessionContext::Snapshot() const {
  TQnSessionSnapshot snapshot;
  snapshot.bytes_sent = bytes_sent_.load();
  snapshot.bytes_received = bytes_received_.load();
  std::lock_guard<std::mutex> lock(mutex_);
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
