// The bandwidth limits that a file transfer keeps.

#include "ftp/ftp_server.h"

namespace {

int64_t Rate(const TQnAccountSettings& account, TQnTransferDirection direction, bool session) {
  const int64_t kib = session ? (direction == tdSend ? account.session_download_rate
                                                     : account.session_upload_rate)
                              : (direction == tdSend ? account.download_rate : account.upload_rate);
  return kib * 1024;
}

}  // namespace

std::vector<std::shared_ptr<TQnRateLimit>> TQnFTPServer::RateLimitsFor(
    TQnFTPServerThread& session, TQnTransferDirection direction) {
  std::vector<std::shared_ptr<TQnRateLimit>> limits;
  const std::shared_ptr<TQnRateLimit>& server = direction == tdSend ? download_limit_
                                                                    : upload_limit_;
  // A transfer no limit holds keeps the kernel's file moves at full speed.
  if (server->Rate() > 0) limits.push_back(server);
  const TQnSessionContext& context = session.Context();
  const TQnAccountSettings* account = context.Account();
  if (account == nullptr) return limits;
  if (const int64_t rate = Rate(*account, direction, false); rate > 0) {
    limits.push_back(account_limits_.For(context.User(), context.Anonymous(), direction, rate));
  }
  if (const int64_t rate = Rate(*account, direction, true); rate > 0) {
    const std::shared_ptr<TQnRateLimit>& own = context.SessionLimit(direction);
    own->SetRate(rate);
    limits.push_back(own);
  }
  return limits;
}

void TQnFTPServer::RefreshRateLimits(const TQnUserSettings& settings) {
  account_limits_.Refresh(settings);
  TQnThreadList::Locked locked = SessionThreads().LockList();
  for (TQnThread* thread : locked.Items()) {
    const TQnSessionContext& context = static_cast<TQnFTPServerThread*>(thread)->Context();
    const TQnSessionSnapshot seen = context.Snapshot();
    if (!seen.logged_in) continue;
    const std::shared_ptr<const TQnAccountSettings> account =
        seen.anonymous ? settings.ForAnonymous() : settings.ForAccount(seen.user);
    for (const TQnTransferDirection direction : {tdSend, tdReceive}) {
      context.SessionLimit(direction)->SetRate(Rate(*account, direction, true));
    }
  }
}
