/*
 * Connects through the handler already set, or a socket handler made on demand, and leaves reading
 * and closing to the base connection class.
 */
#include "net/tcp_client.h"

#include "net/connection_intercept.h"
#include "net/io_handler_socket.h"
#include "platform/exceptions.h"

void TQnTCPClient::OpenConnection(int wait_ms) {
  TQnIOHandler* handler = IOHandler();
  if (handler == nullptr) {
    auto* socket_handler = new TQnIOHandlerSocket();
    socket_handler->OnStatus = OnStatus;
    // Prepared before it is published: DropSocket from another thread may use
    // the handler as soon as it is set.
    socket_handler->PrepareTransport();
    SetIOHandler(socket_handler);
    // Must follow SetIOHandler, which clears an ownership flag it finds set.
    SetOwnsIOHandler(true);
    handler = socket_handler;
  } else if (handler->IsOpen()) {
    throw EQnAlreadyConnected("Already connected.");
  }
  try {
    handler->PrepareTransport();
    // Clears the closed flag an earlier DropSocket left set; otherwise the first CheckClosed would
    // drop the new socket.
    ResetState();
    handler->ConnectTo(host_, port_, bound_ip_, bound_port_, bound_port_low_, bound_port_high_,
                       wait_ms);
    if (Intercept() != nullptr) Intercept()->AttachTo(this);
    ReportStatus(hsConnected, host_);
    NotifyConnected();
  } catch (...) {
    // Also reached when a status or OnConnected callback throws; the handler itself stays set for
    // the next attempt.
    DropSocket();
    throw;
  }
}

std::string TQnTCPClient::FetchAll() {
  std::string text;
  try {
    OpenConnection(-1);
    text = ReadUntilClosed();
  } catch (...) {
    CloseConnection();
    throw;
  }
  CloseConnection();
  return text;
}

void TQnTCPClient::NotifyConnected() {
  if (OnConnected) OnConnected(this);
}
