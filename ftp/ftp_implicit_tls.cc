// Implicit FTPS: on its own port TLS starts at connect, before the greeting,
// as clients of port 990 expect.

#include "ftp/ftp_server.h"
#include "net/io_handler_socket.h"
#include "net/socket_handle.h"

bool TQnFTPServer::StartImplicitTls(TQnFTPServerThread& session) {
  TQnIOHandlerSocket* socket = session.PeerConnection()->SocketHandler();
  if (socket == nullptr || !TlsConfigured() ||
      socket->SocketBinding()->Port() != implicit_tls_port_) {
    return true;
  }
  if (!StartControlTls(session)) return false;
  // Clients of this port protect their data without asking (they may still
  // send PBSZ and PROT, and PROT C turns protection off).
  session.data_protected_ = true;
  return true;
}
