#include "server/server_io_handler_socket.h"

#include "net/io_handler_socket.h"
#include "net/socket_handle.h"
#include "server/thread.h"

namespace {
// How long one wait for a pending connection lasts before the halted state is
// looked at again.
constexpr int kAcceptSliceMs = 100;
}  // namespace

std::unique_ptr<TQnIOHandler> TQnServerIOHandlerSocket::AcceptPeer(TQnSocket listening_socket,
                                                                   TQnThread* waiting_thread) {
  auto handler = std::make_unique<TQnIOHandlerSocket>();
  handler->PrepareTransport();
  TQnSocketHandle& socket = *handler->SocketBinding();
  if (waiting_thread == nullptr) {
    if (socket.AcceptOn(listening_socket)) return handler;
    return nullptr;
  }
  while (!waiting_thread->IsHalted()) {
    if (TQnSocketHandle::WaitSocketReadable(listening_socket, kAcceptSliceMs)) {
      if (socket.AcceptOn(listening_socket)) return handler;
      return nullptr;
    }
  }
  return nullptr;
}
