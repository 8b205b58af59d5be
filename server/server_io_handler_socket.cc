#include "server/server_io_handler_socket.h"

#include <vector>

#include "net/io_handler_socket.h"
#include "net/socket_handle.h"
#include "server/thread.h"
#include "stack/stack.h"

std::unique_ptr<TQnIOHandler> TQnServerIOHandlerSocket::AcceptPeer(TQnSocket listening_socket,
                                                                   TQnThread* waiting_thread) {
  auto handler = std::make_unique<TQnIOHandlerSocket>();
  handler->PrepareTransport();
  TQnSocketHandle& socket = *handler->SocketBinding();
  if (waiting_thread == nullptr) {
    if (socket.AcceptOn(listening_socket)) return handler;
    return nullptr;
  }
  if (waiting_thread->IsHalted()) return nullptr;
  // The wait has no time limit, so an idle server uses no processor time:
  // whoever halts the thread also closes the listening socket, which ends it.
  // Any other failure raises, and the listener pauses and waits again.
  TQnStack& stack = *StackInstance();
  std::vector<TQnSocket> read_list{listening_socket};
  const int ready = stack.SocketSelect(&read_list, nullptr, nullptr, kSelectNoLimit);
  if (stack.CheckResult(ready, {kSocketErrorNotSocket}) || waiting_thread->IsHalted()) {
    return nullptr;
  }
  if (socket.AcceptOn(listening_socket)) return handler;
  return nullptr;
}
