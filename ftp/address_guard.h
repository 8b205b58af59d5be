#ifndef QNT_FTP_ADDRESS_GUARD_H_
#define QNT_FTP_ADDRESS_GUARD_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "ftp/login_failure_memory.h"
#include "server/address_filter.h"
#include "stack/network_list.h"

// The door of the FTP server: a client may connect when the address rules
// let it ([Access] Allow and Deny) and it is not banned, for failed log-ins
// or by the operator (the failure memory's bans). A refusal is told once a minute per client,
// with the count of its connections refused since the last line, so that a
// flood writes a line a minute, not a line a connect.
//
// Threads: Admits on listener threads and sessions' threads, SetRules on any
// thread (a reload), all at once.
class TQnAddressGuard : public TQnAddressFilter {
 public:
  using Clock = std::chrono::steady_clock;
  // A refusal is told at most this often per client; at most kToldClients
  // clients are remembered for it.
  static constexpr std::chrono::minutes kTellEvery{1};
  static constexpr size_t kToldClients = 10000;

  // `memory` holds the bans and outlives the guard; `tell` gets each line for
  // the operator (on the refusing thread).
  TQnAddressGuard(TQnLoginFailureMemory& memory, std::function<void(const std::string&)> tell);

  // The address rules from now on: with `allow` not empty only its networks
  // connect; `deny` wins over it. Both empty (the default): every address.
  void SetRules(TQnNetworkList allow, TQnNetworkList deny);

  // Whether `address` may connect: not denied, allowed when an Allow list is
  // set, not banned.
  bool Admits(const std::string& address) override;

  // Tells `sentence`, a refusal of `address` of the `kind` given ("access",
  // "limit", ...), unless one of that kind was told for its client within
  // kTellEvery; counts it otherwise, and the next sentence told says how
  // many were left out. Any thread.
  void TellRefusal(const std::string& address, const char* kind, const std::string& sentence);

 private:
  struct Rules {
    TQnNetworkList allow;
    TQnNetworkList deny;
  };
  struct Told {
    Clock::time_point last;
    int64_t refused = 0;  // since `last`
  };
  TQnLoginFailureMemory& memory_;
  const std::function<void(const std::string&)> tell_;
  std::mutex mutex_;
  std::shared_ptr<const Rules> rules_;  // guarded by mutex_; none: no rules
  std::unordered_map<std::string, Told> told_;  // guarded by mutex_, by kind and client
};

#endif  // QNT_FTP_ADDRESS_GUARD_H_
