#ifndef QNT_FTP_ACCOUNT_RATE_LIMITS_H_
#define QNT_FTP_ACCOUNT_RATE_LIMITS_H_

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "ftp/data_channel_thread.h"
#include "ftp/user_settings.h"
#include "net/rate_limit.h"

// The limits that all sessions of one account share (Users.ini DownloadRate
// and UploadRate), one per account and direction, made when the account's
// first limited transfer starts and kept while the server lives (there are
// as many as accounts with a limit).
//
// Threads: any, at once (session threads ask, a reload refreshes).
class TQnAccountRateLimits {
 public:
  // The limit of `direction` of the account `user` (the anonymous names all
  // share one), with its rate set to `bytes_per_second`.
  std::shared_ptr<TQnRateLimit> For(const std::string& user, bool anonymous,
                                    TQnTransferDirection direction, int64_t bytes_per_second);
  // Sets every limit's rate from `settings` (a reload): transfers that the
  // limits hold follow from their next block.
  void Refresh(const TQnUserSettings& settings);

 private:
  struct Limits {
    std::string user;  // as first given; empty for the anonymous names
    std::shared_ptr<TQnRateLimit> of[2];  // by direction
  };
  std::mutex mutex_;
  std::unordered_map<std::string, Limits> limits_;  // guarded by mutex_; by folded name
};

#endif  // QNT_FTP_ACCOUNT_RATE_LIMITS_H_
