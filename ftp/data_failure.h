#ifndef QNT_FTP_DATA_FAILURE_H_
#define QNT_FTP_DATA_FAILURE_H_

#include <exception>
#include <string>

// Why a data connection failed, as far as the server can tell. Each has a
// sentence for the operator and a name for the metrics.
enum class TQnDataFailureCause {
  kPassiveNoConnection,   // the client never connected to the passive port in time
  kPassiveOtherAddress,   // only another address connected to the passive port
  kActiveConnectFailed,   // the connect to the client's PORT was refused or timed out
  kTlsHandshakeFailed,    // the TLS handshake of the data connection failed
  kTlsNotResumed,         // the TLS data connection did not resume the control session
  kTlsNoCloseNotify,      // the client closed TLS without close_notify
  kStalled,               // no byte moved for DataTimeout
  kReset,                 // the client reset or dropped the connection mid-transfer
};
inline constexpr int kDataFailureCauseCount = 8;

// One failed data connection, told by the data channel: the cause, the
// address and port it concerns (passive: the port's address as bound, or the
// other address that connected; active: the client's address and port), and
// for a failed connect the system's reason.
struct TQnDataFailure {
  TQnDataFailureCause cause = TQnDataFailureCause::kReset;
  std::string address;
  int port = 0;
  std::string reason;
};

// The cause's name in the metrics ("passive_no_connection").
const char* DataFailureName(TQnDataFailureCause cause);
// The failure as one sentence for the operator: what happened, with `user`
// (empty: not logged in) and `client` (the control connection's address), and
// what usually lies behind it. `told` is the address:port the client was
// told for a passive connection.
std::string DataFailureSentence(const TQnDataFailure& failure, const std::string& user,
                                const std::string& client, const std::string& told);
// The cause of an error that broke off a data connection after it opened:
// a time-out is a stall, a TLS close without close_notify is one (`tls_unclosed`
// says the TLS handler saw it), anything else is a reset.
TQnDataFailureCause MoveFailureCause(const std::exception& error, bool tls_unclosed);

#endif  // QNT_FTP_DATA_FAILURE_H_
