// AUTH, PBSZ, PROT and CCC (RFC 4217), and the TLS policy of log-ins and data
// connections.

#include <memory>
#include <string>

#include "ftp/data_channel_thread.h"
#include "ftp/ftp_arguments.h"
#include "ftp/ftp_server.h"
#include "net/io_handler_socket.h"
#include "net/io_handler_tls.h"
#include "net/tcp_connection.h"
#include "net/tls_context.h"
#include "platform/exceptions.h"
#include "platform/text.h"
#include "server/command.h"

namespace {

constexpr const char* kPolicyText = "Request denied for policy reasons.";
constexpr const char* kBadSequenceText = "Bad sequence of commands.";

}  // namespace

void TQnFTPServer::LoadTlsCertificate(const std::string& certificate_file,
                                      const std::string& private_key_file) {
  auto context = std::make_unique<TQnTLSContext>(certificate_file, private_key_file);
  std::lock_guard<std::mutex> lock(tls_contexts_mutex_);
  tls_context_.store(context.get());
  tls_contexts_.push_back(std::move(context));
}

void TQnFTPServer::AddTlsCommands() {
  if (!TlsConfigured()) return;
  AddCommand("AUTH", &TQnFTPServer::CommandAUTH, 0, kAnyone);
  AddCommand("PBSZ", &TQnFTPServer::CommandPBSZ, 0, kAnyone);
  AddCommand("PROT", &TQnFTPServer::CommandPROT, 0, kAnyone);
  AddCommand("CCC", &TQnFTPServer::CommandCCC, 0, kAnyone);
}

void TQnFTPServer::CommandAUTH(TQnFTPServerThread& session, TQnCommand& command) {
  const std::string mechanism = UpperCase(command.ArgumentText());
  if (session.TlsActive()) {
    command.ResultReply().SetCodeAndText(503, "Already using TLS.");
    return;
  }
  if (mechanism.empty()) {
    command.ResultReply().SetCodeAndText(501, "Syntax error in parameters or arguments.");
    return;
  }
  if (mechanism != "TLS" && mechanism != "TLS-C" && mechanism != "SSL") {
    command.ResultReply().SetCodeAndText(504, "AUTH mechanism not supported; use AUTH TLS.");
    return;
  }
  // The data channel writes its outcome on the control connection; the switch
  // to TLS must not come in the middle of a transfer.
  if (session.DataChannel() != nullptr && session.DataChannel()->TransferRunning()) {
    command.ResultReply().SetCodeAndText(503, kBadSequenceText);
    return;
  }
  command.ResultReply().SetCodeAndText(234, "AUTH TLS successful.");
  command.SendNow();
  StartControlTls(session);
}

bool TQnFTPServer::StartControlTls(TQnFTPServerThread& session) {
  TQnTCPConnection& connection = *session.PeerConnection();
  TQnIOHandlerSocket* socket = connection.SocketHandler();
  if (socket == nullptr) return false;
  // Whatever the client sent after the command line belongs to the handshake:
  // nothing received in the clear is ever read as a command of the TLS session.
  TQnManagedBuffer& pending = connection.PendingInput();
  const std::string early = pending.TakeText(pending.Size());
  // So do the lines held behind a held AUTH.
  session.DiscardHeldLines();
  auto handler = std::make_unique<TQnIOHandlerTLS>(*TlsContext(), socket,
                                                   connection.OwnsIOHandler());
  // The TLS handler owns the socket handler now (when the connection did), and
  // the connection owns the TLS handler.
  connection.SetOwnsIOHandler(false);
  connection.SetIOHandler(handler.get());
  connection.SetOwnsIOHandler(true);
  TQnIOHandlerTLS* tls = handler.release();
  try {
    tls->Accept(early, tls_handshake_wait_time_);
  } catch (const EQnTLSError&) {
    // Garbage, a handshake broken off or one that took too long: the session
    // ends; nothing more goes out in the clear.
    counters_.tls_handshakes[0].fetch_add(1);
    connection.DropSocket();
    return false;
  }
  counters_.tls_handshakes[1].fetch_add(1);
  session.control_tls_ = tls;
  session.context_.SetTls(true, session.data_protected_);
  return true;
}

void TQnFTPServer::CommandPBSZ(TQnFTPServerThread& session, TQnCommand& command) {
  if (!session.TlsActive()) {
    command.ResultReply().SetCodeAndText(503, kBadSequenceText);
    return;
  }
  int64_t size = 0;
  if (!ParseDecimalArgument(command.ArgumentText(), 0, UINT32_MAX, size)) {
    command.ResultReply().SetCodeAndText(501, "Syntax error in parameters or arguments.");
    return;
  }
  // A stream protected by TLS needs no buffer: the size is always 0.
  session.protection_buffer_set_ = true;
  command.ResultReply().SetCodeAndText(200, "PBSZ=0");
}

void TQnFTPServer::CommandPROT(TQnFTPServerThread& session, TQnCommand& command) {
  if (!session.TlsActive() || !session.ProtectionBufferSet()) {
    command.ResultReply().SetCodeAndText(503, kBadSequenceText);
    return;
  }
  const std::string level = UpperCase(command.ArgumentText());
  if (level == "C" || level == "P") {
    session.data_protected_ = level == "P";
    session.context_.SetTls(session.TlsActive(), session.data_protected_);
    command.ResultReply().SetCodeAndText(
        200, level == "P" ? "Protection level set to Private." : "Protection level set to Clear.");
  } else if (level == "S" || level == "E") {
    command.ResultReply().SetCodeAndText(536, "Requested PROT level not supported by mechanism.");
  } else {
    command.ResultReply().SetCodeAndText(504, "Command not implemented for that parameter.");
  }
}

void TQnFTPServer::CommandCCC(TQnFTPServerThread&, TQnCommand& command) {
  // Commands in the clear after the log-in would let anyone on the path take
  // over the session.
  command.ResultReply().SetCodeAndText(534, kPolicyText);
}

bool TQnFTPServer::CheckTlsLogin(TQnFTPServerThread& session, TQnCommand& command) {
  if (!tls_required_ || session.TlsActive()) return true;
  command.ResultReply().SetCodeAndText(534, "Request denied for policy reasons: use AUTH TLS.");
  return false;
}

bool TQnFTPServer::CheckTlsData(TQnFTPServerThread& session, TQnCommand& command) {
  if (!tls_required_ || (session.TlsActive() && session.DataProtected())) return true;
  command.ResultReply().SetCodeAndText(521,
                                       "Data connection cannot be opened with this PROT setting.");
  return false;
}

TQnDataProtection TQnFTPServer::DataProtection(const TQnFTPServerThread& session) const {
  TQnDataProtection protection;
  if (!session.TlsActive() || !session.DataProtected()) return protection;
  protection.context = TlsContext();
  protection.session_token = session.control_tls_->SessionToken();
  protection.handshakes = counters_.tls_handshakes;
  protection.require_reuse = tls_require_reuse_;
  protection.handshake_wait_ms = tls_handshake_wait_time_;
  return protection;
}
