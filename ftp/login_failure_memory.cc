/*
 * Keeps the recent failures of each client address in memory and derives two things from them: how
 * long an answer is held back, and whether the client is banned. An attempt passes BeginAttempt
 * and is given back with EndAttempt; a failure goes through RecordFailure, which may impose a ban,
 * and AnswerTime turns the remembered failures into a time. The list order_ holds the entries from
 * least to most recently used, by_client_ finds them and banned_ names those with a ban. All three
 * change only under mutex_, which the public methods take and the helpers expect to be held.
 */
#include "ftp/login_failure_memory.h"

#include <algorithm>
#include <utility>

#include "platform/text.h"

namespace {

// Doublings beyond this could overflow the count of milliseconds; the longest
// delay is reached long before.
constexpr int kMostDoublings = 16;
// A ban doubles at most this often, and lasts at most a year.
constexpr int kMostBanDoublings = 16;
constexpr std::chrono::seconds kLongestBan = std::chrono::hours(24 * 365);

bool IsLoginFailure(TQnFailureKind kind) { return kind != TQnFailureKind::kConnectionLimit; }

}  // namespace

// A capacity of 0 becomes 1, because EntryOf erases the first entry of a full list and an empty
// one has none.
TQnLoginFailureMemory::TQnLoginFailureMemory(Clock::duration window, size_t capacity,
                                             std::chrono::milliseconds first_delay,
                                             std::chrono::milliseconds longest_delay)
    : window_(window),
      capacity_(std::max<size_t>(capacity, 1)),
      first_delay_(first_delay),
      longest_delay_(longest_delay),
      failures_to_longest_([this] {
        // Counts the failures after which AnswerTime reaches the longest delay. With a first delay
        // of 1 s and a longest of 8 s, DelayFor gives 1, 2, 4 and 8 s, so the count stops at 3,
        // and AnswerTime then asks for DelayFor(4). This calls DelayFor, so both delays must be
        // initialised before this member.
        int count = 0;
        while (count < kMostDoublings && DelayFor(count + 1) < longest_delay_) ++count;
        return count;
      }()) {}

std::chrono::milliseconds TQnLoginFailureMemory::DelayFor(int failures) const {
  // The first failure doubles nothing: from 1 s, failure 3 gives 4 s, and failure 5 gives 16 s or
  // the longest delay if that is less.
  const int doublings = std::clamp(failures - 1, 0, kMostDoublings);
  return std::min<std::chrono::milliseconds>(
      first_delay_ * (std::chrono::milliseconds::rep{1} << doublings), longest_delay_);
}

void TQnLoginFailureMemory::SetBanRules(TQnBanRules rules) {
  std::lock_guard<std::mutex> lock(mutex_);
  rules_ = std::move(rules);
  bans_on_.store(rules_.failures > 0);
}

// Failures are appended in time order, so everything before the first recent one is old. The
// longer window decides, since delays and bans each use their own and filter again when they
// count.
void TQnLoginFailureMemory::Forget(Remembered& entry, Clock::time_point now) const {
  const Clock::duration window = std::max<Clock::duration>(window_, rules_.window);
  const auto recent = [&](const Failure& failure) { return now - failure.time < window; };
  const auto kept = std::find_if(entry.failures.begin(), entry.failures.end(), recent);
  entry.failures.erase(entry.failures.begin(), kept);
}

std::optional<TQnBanNotice> TQnLoginFailureMemory::RecordFailure(const std::string& address,
                                                                 int threshold,
                                                                 Clock::time_point now,
                                                                 TQnFailureKind kind) {
  const std::string client = TQnNetworkList::ClientOf(address);
  std::lock_guard<std::mutex> lock(mutex_);
  Remembered& entry = EntryOf(client, now);
  Forget(entry, now);
  entry.failures.push_back(Failure{now, kind});
  // Enough must be kept to reach the delay threshold, the longest delay and the ban limit,
  // whichever needs most; beyond that the list stays bounded however often a client fails.
  const size_t most =
      static_cast<size_t>(std::max({threshold, failures_to_longest_, rules_.failures}));
  // Connections refused by a limit go first: a crowd of them must not push
  // the failed log-ins out.
  for (auto it = entry.failures.begin();
       entry.failures.size() > most && it != entry.failures.end();) {
    it = IsLoginFailure(it->kind) ? std::next(it) : entry.failures.erase(it);
  }
  if (entry.failures.size() > most) {
    // Only failed log-ins are left here, so the oldest go.
    entry.failures.erase(entry.failures.begin(),
                         entry.failures.end() - static_cast<std::ptrdiff_t>(most));
  }
  return BanWhenDue(entry, address, now);
}

// Finds or creates the client's entry and moves it to the end as the most recently used; a full
// memory first gives up the entry at the front. Splicing moves the list node itself, so the
// iterators in by_client_ stay valid.
TQnLoginFailureMemory::Remembered& TQnLoginFailureMemory::EntryOf(const std::string& client,
                                                                 Clock::time_point now) {
  auto found = by_client_.find(client);
  if (found == by_client_.end()) {
    if (order_.size() >= capacity_) Erase(order_.begin());
    order_.push_back(Remembered{client, {}, now, 0, {}, {}, {}, false, 0});
    found = by_client_.emplace(client, std::prev(order_.end())).first;
  } else {
    order_.splice(order_.end(), order_, found->second);
  }
  return *found->second;
}

int TQnLoginFailureMemory::BanCount(const Remembered& entry, Clock::time_point now,
                                    bool& failed_login) const {
  int count = 0;
  failed_login = false;
  for (const Failure& failure : entry.failures) {
    // What led to an earlier ban has been paid for.
    if ((entry.bans > 0 && failure.time <= entry.last_ban) ||
        now - failure.time >= rules_.window) {
      continue;
    }
    // An unknown user name weighs double: with a limit of 5, two of these and one other failure
    // are enough.
    count += failure.kind == TQnFailureKind::kUnknownUser ? 2 : 1;
    failed_login = failed_login || IsLoginFailure(failure.kind);
  }
  return count;
}

void TQnLoginFailureMemory::Erase(Order::iterator entry) {
  by_client_.erase(entry->client);
  banned_.erase(entry->client);
  // Last, because the two lines above still read the client's name from this entry.
  order_.erase(entry);
}

bool TQnLoginFailureMemory::BeginAttempt(const std::string& address, Clock::time_point now) {
  if (!MayBeBanned()) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = by_client_.find(TQnNetworkList::ClientOf(address));
  if (found != by_client_.end() && found->second->banned_until > now) return false;
  if (rules_.failures <= 0 || rules_.safe_list.Contains(address)) return true;
  Remembered& entry = EntryOf(TQnNetworkList::ClientOf(address), now);
  // With a limit of 5 and 3 counted, two attempts may run at once; a third finds 3 + 2 and is
  // refused. One attempt at a time is let through even at the limit, as refused connections alone
  // can reach it without a ban.
  bool failed_login = false;
  // Each running attempt may still fail, and counts at least once then.
  if (BanCount(entry, now, failed_login) + entry.attempts >= rules_.failures) {
    if (entry.attempts > 0) return false;
  }
  ++entry.attempts;
  return true;
}

void TQnLoginFailureMemory::EndAttempt(const std::string& address) {
  if (!bans_on_.load()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = by_client_.find(TQnNetworkList::ClientOf(address));
  // The entry may have been evicted or lifted meanwhile, or the attempt never counted, so the
  // count must not drop below 0.
  if (found != by_client_.end() && found->second->attempts > 0) --found->second->attempts;
}

std::optional<TQnBanNotice> TQnLoginFailureMemory::BanWhenDue(Remembered& entry,
                                                              const std::string& address,
                                                              Clock::time_point now) {
  // A running ban is not extended by further failures.
  if (rules_.failures <= 0 || entry.banned_until > now || rules_.safe_list.Contains(address)) {
    return std::nullopt;
  }
  bool failed_login = false;
  const int count = BanCount(entry, now, failed_login);
  // A client that only crowded the server in is never banned for it.
  if (count < rules_.failures || !failed_login) return std::nullopt;
  TQnBanNotice notice =
      Impose(entry, rules_.duration, true, StrFormat("%d failed log-ins", count), now);
  entry.by_operator = false;
  notice.failures = count;
  return notice;
}

TQnBanNotice TQnLoginFailureMemory::Impose(Remembered& entry, std::chrono::seconds duration,
                                           bool doubled, std::string reason,
                                           Clock::time_point now) {
  // Reads last_ban before it is overwritten below. A ban that comes kBanRepeatWindow or more after
  // the last one began counts as the first again.
  entry.bans = entry.bans > 0 && now - entry.last_ban < kBanRepeatWindow ? entry.bans + 1 : 1;
  const int doublings = doubled ? std::min(entry.bans - 1, kMostBanDoublings) : 0;
  // Capped before the multiplication to keep it from overflowing, and again after it. A one-hour
  // rule gives 4 hours for the third ban in a row.
  duration = std::min(kLongestBan, std::min(duration, kLongestBan) * (int64_t{1} << doublings));
  entry.last_ban = now;
  entry.banned_until = now + duration;
  entry.reason = std::move(reason);
  banned_.insert(entry.client);
  bans_imposed_.fetch_add(1);
  return TQnBanNotice{entry.client, 0, duration, entry.bans};
}

std::optional<TQnBanNotice> TQnLoginFailureMemory::Ban(const std::string& address,
                                                       std::string reason,
                                                       std::chrono::seconds duration,
                                                       Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (rules_.safe_list.Contains(address)) return std::nullopt;
  Remembered& entry = EntryOf(TQnNetworkList::ClientOf(address), now);
  // A ban set here is not doubled, but it counts in bans, so a later automatic one may be. It also
  // replaces the end of a ban already running.
  entry.by_operator = true;
  return Impose(entry, std::max<std::chrono::seconds>(duration, std::chrono::seconds(1)), false,
                std::move(reason), now);
}

std::vector<TQnBanEntry> TQnLoginFailureMemory::Bans(Clock::time_point now) {
  std::vector<TQnBanEntry> bans;
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = banned_.begin(); it != banned_.end();) {
    // Erase removes a client from both containers together, so the lookup finds it. Bans that have
    // ended leave banned_ only here, while the entry keeps its history for later doubling.
    const Remembered& entry = *by_client_.at(*it);
    if (entry.banned_until <= now) {
      it = banned_.erase(it);
      continue;
    }
    // Rounded up, so that a ban with 0.2 s to go shows 1 s and not 0.
    const auto left = std::chrono::ceil<std::chrono::seconds>(entry.banned_until - now);
    bans.push_back(TQnBanEntry{entry.client, entry.reason, entry.bans, left});
    ++it;
  }
  std::sort(bans.begin(), bans.end(),
            [](const TQnBanEntry& a, const TQnBanEntry& b) { return a.client < b.client; });
  return bans;
}

bool TQnLoginFailureMemory::Lift(const std::string& client, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = by_client_.find(TQnNetworkList::ClientOf(client));
  if (found == by_client_.end() || found->second->banned_until <= now) return false;
  // The whole entry goes, with its failures and ban count: the client starts afresh.
  Erase(found->second);
  return true;
}

// Forgets only the refused connections. Failed log-ins stay, so logging in to one account does not
// wipe out the failures on others.
void TQnLoginFailureMemory::RecordSuccess(const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = by_client_.find(TQnNetworkList::ClientOf(address));
  if (found == by_client_.end()) return;
  std::vector<Failure>& failures = found->second->failures;
  failures.erase(std::remove_if(failures.begin(), failures.end(),
                                [](const Failure& f) { return !IsLoginFailure(f.kind); }),
                 failures.end());
}

bool TQnLoginFailureMemory::Banned(const std::string& address, Clock::time_point now,
                                   bool* by_operator) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = by_client_.find(TQnNetworkList::ClientOf(address));
  if (found == by_client_.end() || found->second->banned_until <= now) return false;
  // Written only when a ban is running; otherwise the caller's value is untouched.
  if (by_operator != nullptr) *by_operator = found->second->by_operator;
  return true;
}

TQnLoginFailureMemory::Clock::time_point TQnLoginFailureMemory::AnswerTime(
    const std::string& address, int threshold, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = by_client_.find(TQnNetworkList::ClientOf(address));
  if (found == by_client_.end()) return now;
  Remembered& entry = *found->second;
  Forget(entry, now);
  const int failures = static_cast<int>(
      std::count_if(entry.failures.begin(), entry.failures.end(), [&](const Failure& f) {
        return IsLoginFailure(f.kind) && now - f.time < window_;
      }));
  if (threshold <= 0 || failures < threshold) return now;
  // Each call queues its answer behind the previous one, so parallel connections gain nothing:
  // with a delay of 8 s, two calls at second 0 get seconds 8 and 16. Call it once per answer,
  // since asking again moves the time on.
  entry.answer_time = std::max(now, entry.answer_time) + DelayFor(failures + 1);
  return entry.answer_time;
}
