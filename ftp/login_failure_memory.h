#ifndef QNT_FTP_LOGIN_FAILURE_MEMORY_H_
#define QNT_FTP_LOGIN_FAILURE_MEMORY_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "stack/network_list.h"

// What a failure was. For the delays only failed log-ins count, each once;
// for bans a wrong password counts once, a name without an account twice, a
// connection that a connection limit refused once.
enum class TQnFailureKind { kWrongPassword, kUnknownUser, kConnectionLimit };

// When failures ban a client, as [Ban] sets it.
struct TQnBanRules {
  int failures = 0;                       // this many within `window` ban; 0: no bans
  std::chrono::seconds window{0};
  std::chrono::seconds duration{0};       // the first ban; each further within a day doubles
  TQnNetworkList safe_list;               // never banned
};

// A ban just imposed, for the log.
struct TQnBanNotice {
  std::string client;                     // as TQnNetworkList::ClientOf writes it
  int failures = 0;                       // the count that reached the rule
  std::chrono::seconds duration{0};
  int ban = 0;                            // 1 for a first ban, 2 for one within a day of it ...
};

// A ban in force, as the operator's list shows it.
struct TQnBanEntry {
  std::string client;                     // as TQnNetworkList::ClientOf writes it
  std::string reason;                     // "5 failed log-ins", or the operator's words
  int count = 0;                          // the client's bans in a row, this one included
  std::chrono::seconds left{0};           // until it ends, rounded up
};

// The failed log-ins of each client, remembered beyond the sessions they were
// made in, so that a guesser who hangs up after every guess and connects
// again is slowed as one who guesses in a single session is, and banned once
// the ban rules say so. A client is an IPv4 address or an IPv6 /64
// (TQnNetworkList::ClientOf): every operation takes an address and counts it
// for its client. Bounded: a failure is forgotten `window` (or the ban
// window, when longer) after it was made, and of at most `capacity` clients,
// the one whose last failure is oldest is forgotten first, with any ban of it.
// Any thread: each operation holds the memory's lock for itself.
class TQnLoginFailureMemory {
 public:
  using Clock = std::chrono::steady_clock;

  // How long after a ban a further one of the same client doubles it.
  static constexpr std::chrono::hours kBanRepeatWindow{24};

  // `first_delay` and `longest_delay` shape DelayFor.
  TQnLoginFailureMemory(Clock::duration window, size_t capacity,
                        std::chrono::milliseconds first_delay,
                        std::chrono::milliseconds longest_delay);
  TQnLoginFailureMemory(const TQnLoginFailureMemory&) = delete;
  TQnLoginFailureMemory& operator=(const TQnLoginFailureMemory&) = delete;

  // The pause before the answer to the `failures`-th failure (1 the first):
  // first_delay, doubled for each failure before it, at most longest_delay.
  std::chrono::milliseconds DelayFor(int failures) const;

  // The ban rules from now on (none at first). Bans in force stay in force,
  // and the failures remembered count under the new rules.
  void SetBanRules(TQnBanRules rules);
  // Whether the rules ban at all; without a lock.
  bool BansOn() const { return bans_on_.load(); }
  // Whether any client may be banned: the rules ban, or a ban was imposed
  // at some time (the operator bans without rules); without a lock.
  bool MayBeBanned() const { return bans_on_.load() || bans_imposed_.load() > 0; }

  // The operator bans the client of `address` from `now` for `duration` (at
  // least a second) for `reason`, with or without rules, in place of a ban in
  // force; it counts as a ban of the client for the doubling of later ones.
  // None, and nothing changed, for an address of the safe list.
  std::optional<TQnBanNotice> Ban(const std::string& address, std::string reason,
                                  std::chrono::seconds duration, Clock::time_point now);
  // The bans in force at `now`, whoever imposed them, by client. Holds the lock
  // for a walk over the bans only, never over every client remembered.
  std::vector<TQnBanEntry> Bans(Clock::time_point now);
  // Ends the ban of `client` (an address, or a client as Bans names it) in
  // force at `now` and forgets its failures, so that it may connect and log
  // in at once without a delay. False when it was not banned.
  bool Lift(const std::string& client, Clock::time_point now);
  // The bans imposed since the memory was made, by the rules and the
  // operator; without a lock.
  int64_t BansImposed() const { return bans_imposed_.load(); }

  // Records a failure of `kind` from `address` at `now`. Of a client, no more
  // failures are kept than `threshold`, the ban rules' count and what DelayFor
  // needs to reach longest_delay. Returns the ban it imposed: when the
  // failures since the client's last ban within the ban window reach the
  // rules' count, at least one of them a failed log-in, and the address is
  // not in the safe list.
  std::optional<TQnBanNotice> RecordFailure(const std::string& address, int threshold,
                                            Clock::time_point now,
                                            TQnFailureKind kind = TQnFailureKind::kWrongPassword);
  // A successful log-in from `address`: the connections that limits refused
  // no longer count against its client.
  void RecordSuccess(const std::string& address);

  // Whether the client of `address` is banned at `now`; `by_operator`, when
  // given, learns whether the operator imposed the ban (Ban) or the rules did.
  bool Banned(const std::string& address, Clock::time_point now, bool* by_operator = nullptr);

  // A log-in attempt from `address` at `now` is about to check a password:
  // false when the client is banned, or when with the attempts of its other
  // sessions still running it could pass the rules' count, so that guessing
  // in many sessions at once gains no guess over the count. Each true answer
  // must be followed by EndAttempt once the attempt's failure, if any, is
  // recorded. Without ban rules always true.
  bool BeginAttempt(const std::string& address, Clock::time_point now);
  void EndAttempt(const std::string& address);

  // When an attempt to log in from `address` at `now` may be answered,
  // whatever its outcome. `now` while the client has fewer than `threshold`
  // failed log-ins within the window before `now` (always when `threshold` is
  // 0); otherwise DelayFor(those failures + 1) after the later of `now` and
  // the time the client's previous attempt was given, so that attempts in
  // parallel sessions are answered one after another. The time returned is
  // reserved for this attempt.
  Clock::time_point AnswerTime(const std::string& address, int threshold, Clock::time_point now);

 private:
  struct Failure {
    Clock::time_point time;
    TQnFailureKind kind;
  };
  struct Remembered {
    std::string client;
    std::vector<Failure> failures;  // oldest first
    Clock::time_point answer_time;  // the latest one AnswerTime gave
    int bans = 0;                   // bans in a row, each within a day of the one before
    Clock::time_point last_ban;     // when the latest ban began (bans > 0)
    Clock::time_point banned_until;
    std::string reason;             // of the latest ban
    bool by_operator = false;       // the latest ban came from Ban
    int attempts = 0;               // between BeginAttempt and EndAttempt
  };
  using Order = std::list<Remembered>;

  // Drops the failures of `entry` made longer than the longer window before
  // `now`.
  void Forget(Remembered& entry, Clock::time_point now) const;
  // The weight of `entry`'s failures that count towards its next ban at `now`,
  // and whether one of them is a failed log-in.
  int BanCount(const Remembered& entry, Clock::time_point now, bool& failed_login) const;
  // The entry of `client`, made (the oldest going when full) when it is none.
  Remembered& EntryOf(const std::string& client, Clock::time_point now);
  // Bans `entry` when its failures reach the rules.
  std::optional<TQnBanNotice> BanWhenDue(Remembered& entry, const std::string& address,
                                         Clock::time_point now);
  // Bans `entry` from `now` for `duration` (`doubled` for each ban within a
  // day before it) for `reason`.
  TQnBanNotice Impose(Remembered& entry, std::chrono::seconds duration, bool doubled,
                      std::string reason, Clock::time_point now);
  // Forgets `entry` altogether.
  void Erase(Order::iterator entry);

  const Clock::duration window_;
  const size_t capacity_;
  const std::chrono::milliseconds first_delay_;
  const std::chrono::milliseconds longest_delay_;
  const int failures_to_longest_;  // the least count at which DelayFor(count + 1) is longest

  std::atomic<bool> bans_on_{false};
  std::atomic<int64_t> bans_imposed_{0};
  std::mutex mutex_;
  TQnBanRules rules_;  // guarded by mutex_
  Order order_;  // guarded by mutex_; the client that failed last comes last
  std::unordered_map<std::string, Order::iterator> by_client_;  // guarded by mutex_
  // The clients that were banned and may still be, a few among many.
  std::unordered_set<std::string> banned_;  // guarded by mutex_
};

#endif  // QNT_FTP_LOGIN_FAILURE_MEMORY_H_
