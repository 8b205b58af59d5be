#ifndef QNT_FTP_SERVER_COUNTERS_H_
#define QNT_FTP_SERVER_COUNTERS_H_

#include <atomic>
#include <cstdint>
#include <vector>

#include "ftp/data_failure.h"
#include "ftp/login_failure_memory.h"
#include "ftp/session_context.h"

// The server's running totals since it was made. Each is an atomic that the
// session and data channel threads add to and any thread reads, without a
// lock.
struct TQnServerCounters {
  std::atomic<int64_t> logins_succeeded{0};
  std::atomic<int64_t> logins_failed{0};
  // By direction (tdSend, tdReceive), then outcome (failed, completed).
  std::atomic<int64_t> transfers[2][2] = {};
  std::atomic<int64_t> bytes[2] = {};  // by direction
  std::atomic<int64_t> data_failures[kDataFailureCauseCount] = {};  // by TQnDataFailureCause
  std::atomic<int64_t> tls_handshakes[2] = {};  // control and data: failed, succeeded
  std::atomic<int64_t> sessions_total{0};  // sessions begun
};

// The server as other threads see it (the sessions view, metrics): the
// sessions and the totals at one moment, copied without stopping a session.
struct TQnServerSnapshot {
  std::vector<TQnSessionSnapshot> sessions;
  int64_t logins_succeeded = 0;
  int64_t logins_failed = 0;
  int64_t transfers[2][2] = {};
  int64_t bytes[2] = {};
  int64_t data_failures[kDataFailureCauseCount] = {};
  int64_t tls_handshakes[2] = {};
  int64_t sessions_total = 0;
  std::vector<TQnBanEntry> bans;  // in force, by client
  int64_t bans_total = 0;         // imposed since the start, by failed log-ins and the operator
};

#endif  // QNT_FTP_SERVER_COUNTERS_H_
