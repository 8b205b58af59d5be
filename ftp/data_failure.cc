/*
 * Puts a failed data connection into the forms the server reports. MoveFailureCause derives a
 * cause from the error that broke an open connection; a TQnDataFailure holding a cause then
 * selects the wording in DataFailureSentence, and DataFailureName maps the same cause to a fixed
 * string. The functions share no state, so they can be called in any order.
 */
#include "ftp/data_failure.h"

#include "platform/exceptions.h"
#include "stack/stack.h"

const char* DataFailureName(TQnDataFailureCause cause) {
  // There is no default label, so a compiler that checks enum switches can point out a cause added
  // without a name. The return after the switch serves values outside the enumeration.
  switch (cause) {
    case TQnDataFailureCause::kPassiveNoConnection: return "passive_no_connection";
    case TQnDataFailureCause::kPassiveOtherAddress: return "passive_other_address";
    case TQnDataFailureCause::kActiveConnectFailed: return "active_connect_failed";
    case TQnDataFailureCause::kTlsHandshakeFailed: return "tls_handshake_failed";
    case TQnDataFailureCause::kTlsNotResumed: return "tls_not_resumed";
    case TQnDataFailureCause::kTlsNoCloseNotify: return "tls_no_close_notify";
    case TQnDataFailureCause::kStalled: return "stalled";
    case TQnDataFailureCause::kReset: return "reset";
  }
  return "reset";
}

std::string DataFailureSentence(const TQnDataFailure& failure, const std::string& user,
                                const std::string& client, const std::string& told) {
  const std::string who =
      (user.empty() ? std::string("A client not logged in") : "User " + user) + " at " + client;
  const std::string own = failure.address + ":" + std::to_string(failure.port);
  const std::string endpoint = told.empty() ? own : told;
  switch (failure.cause) {
    case TQnDataFailureCause::kPassiveNoConnection:
      return who + " was told " + endpoint +
             " for a passive data connection and never connected within the wait: is the "
             "passive port range forwarded to this server?";
    case TQnDataFailureCause::kPassiveOtherAddress:
      // For this cause failure.address is the other address that connected, so the endpoint given
      // to the client has to come from told.
      return who + " was told " + endpoint + " for a passive data connection, but only " +
             failure.address +
             " connected to it, which is not the client's address: a proxy or NAT in between "
             "that changes the address?";
    case TQnDataFailureCause::kActiveConnectFailed:
      return who + ": the active data connection to " + own + " failed (" +
             failure.reason + "): the client is behind NAT or a firewall; try passive mode.";
    case TQnDataFailureCause::kTlsHandshakeFailed:
      return who + ": the TLS handshake of the data connection failed: does the client "
             "accept the server's certificate and protocol versions?";
    case TQnDataFailureCause::kTlsNotResumed:
      return who + ": the TLS data connection did not resume the control connection's TLS "
             "session ([TLS] RequireReuse): the client does not reuse sessions.";
    case TQnDataFailureCause::kTlsNoCloseNotify:
      return who + " closed the TLS data connection without close_notify: the upload may be "
             "cut short, so it counts as failed.";
    case TQnDataFailureCause::kStalled:
      return who + ": the transfer stalled (no byte moved for [Server] DataTimeout).";
    case TQnDataFailureCause::kReset:
      return who + " reset the data connection before the transfer was complete.";
  }
  return who;
}

TQnDataFailureCause MoveFailureCause(const std::exception& error, bool tls_unclosed) {
  // Tested before the exception's type, so a missing close_notify decides the cause even when the
  // error is also a time-out.
  if (tls_unclosed) return TQnDataFailureCause::kTlsNoCloseNotify;
  if (dynamic_cast<const EQnReadTimeout*>(&error) != nullptr) return TQnDataFailureCause::kStalled;
  if (const auto* socket = dynamic_cast<const EQnSocketError*>(&error)) {
    // A wait that ran out can also surface as one of these socket error numbers; other numbers,
    // such as a connection reset, fall through to kReset.
    if (socket->ErrorNumber() == kSocketErrorWouldBlock ||
        socket->ErrorNumber() == kSocketErrorTimedOut) {
      return TQnDataFailureCause::kStalled;
    }
  }
  return TQnDataFailureCause::kReset;
}
