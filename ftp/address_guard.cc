#include "ftp/address_guard.h"

#include <utility>

#include "platform/text.h"

TQnAddressGuard::TQnAddressGuard(TQnLoginFailureMemory& memory,
                                 std::function<void(const std::string&)> tell)
    : memory_(memory), tell_(std::move(tell)) {}

void TQnAddressGuard::SetRules(TQnNetworkList allow, TQnNetworkList deny) {
  std::shared_ptr<const Rules> rules;
  if (!allow.Empty() || !deny.Empty()) {
    rules = std::make_shared<const Rules>(Rules{std::move(allow), std::move(deny)});
  }
  std::lock_guard<std::mutex> lock(mutex_);
  rules_ = std::move(rules);
}

bool TQnAddressGuard::Admits(const std::string& address) {
  std::shared_ptr<const Rules> rules;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    rules = rules_;
  }
  if (rules && (rules->deny.Contains(address) ||
                (!rules->allow.Empty() && !rules->allow.Contains(address)))) {
    TellRefusal(address, "access",
                StrFormat("Connection from %s refused: not allowed by [Access]", address.c_str()));
    return false;
  }
  bool by_operator = false;
  if (memory_.MayBeBanned() && memory_.Banned(address, Clock::now(), &by_operator)) {
    TellRefusal(address, "ban",
                StrFormat("Connection from %s refused: %s", address.c_str(),
                          by_operator ? "banned by the operator" : "banned after failed log-ins"));
    return false;
  }
  return true;
}

void TQnAddressGuard::TellRefusal(const std::string& address, const char* kind,
                                  const std::string& sentence) {
  const std::string client = std::string(kind) + " " + TQnNetworkList::ClientOf(address);
  const Clock::time_point now = Clock::now();
  int64_t before = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (told_.size() >= kToldClients && told_.find(client) == told_.end()) {
      // Full: what was told more than a minute ago need not be remembered;
      // when every client is recent, a few more lines are the lesser harm.
      std::erase_if(told_,
                    [now](const auto& entry) { return now - entry.second.last >= kTellEvery; });
      if (told_.size() >= kToldClients) told_.clear();
    }
    auto [found, first] = told_.try_emplace(client, Told{now, 0});
    if (!first && now - found->second.last < kTellEvery) {
      ++found->second.refused;
      return;
    }
    before = first ? 0 : found->second.refused;
    found->second = Told{now, 0};
  }
  if (!tell_) return;
  std::string line = sentence;
  if (before > 0) {
    line += StrFormat(" (%lld more refused since the last report)",
                      static_cast<long long>(before));
  }
  tell_(line);
}
