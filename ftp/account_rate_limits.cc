#include "ftp/account_rate_limits.h"

#include "platform/text.h"

namespace {

// Anonymous log-ins share the limits of their section; no account name can
// be empty.
std::string KeyOf(const std::string& user, bool anonymous) {
  return anonymous ? std::string() : LowerCase(user);
}

int64_t RateOf(const TQnAccountSettings& account, int direction) {
  return (direction == 0 ? account.download_rate : account.upload_rate) * 1024;
}

}  // namespace

std::shared_ptr<TQnRateLimit> TQnAccountRateLimits::For(const std::string& user, bool anonymous,
                                                         TQnTransferDirection direction,
                                                         int64_t bytes_per_second) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto [found, added] = limits_.try_emplace(KeyOf(user, anonymous));
  Limits& limits = found->second;
  if (added) {
    limits.user = anonymous ? std::string() : user;
    limits.of[0] = std::make_shared<TQnRateLimit>();
    limits.of[1] = std::make_shared<TQnRateLimit>();
  }
  const std::shared_ptr<TQnRateLimit>& limit = limits.of[direction == tdSend ? 0 : 1];
  limit->SetRate(bytes_per_second);
  return limit;
}

void TQnAccountRateLimits::Refresh(const TQnUserSettings& settings) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [key, limits] : limits_) {
    const std::shared_ptr<const TQnAccountSettings> account =
        limits.user.empty() ? settings.ForAnonymous() : settings.ForAccount(limits.user);
    for (int direction = 0; direction < 2; ++direction) {
      limits.of[direction]->SetRate(RateOf(*account, direction));
    }
  }
}
