/*
 * Overwrites the socket's remote end only after the whole header was read and accepted.
 */
#include "net/proxy_protocol.h"

#include "net/proxy_header.h"
#include "net/socket_handle.h"

void TQnProxyProtocol::TakeHeader(TQnSocketHandle& socket) const {
  const TQnProxyHeader header = ReadProxyHeader(socket, header_wait_ms_);
  if (header.has_address) socket.SetRemote(header.source_ip, header.source_port);
}
