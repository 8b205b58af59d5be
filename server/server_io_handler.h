#ifndef QNT_SERVER_SERVER_IO_HANDLER_H_
#define QNT_SERVER_SERVER_IO_HANDLER_H_

#include <memory>

#include "net/component.h"
#include "net/io_handler.h"
#include "stack/stack.h"

class TQnThread;

// Accepts the connections of a TCP server. Called by the listener threads, one
// per binding, at the same time.
class TQnServerIOHandler : public TQnComponent {
 public:
  // Called once at activation, before the bindings listen.
  virtual void PrepareListening() {}
  // Accepts one connection on `listening_socket` and returns the I/O handler of
  // the accepted connection (the caller owns it), or none when there is none to
  // give: the listening socket was closed, or `waiting_thread` was halted.
  virtual std::unique_ptr<TQnIOHandler> AcceptPeer(TQnSocket listening_socket,
                                                   TQnThread* waiting_thread) {
    (void)listening_socket, (void)waiting_thread;
    return nullptr;
  }
};

#endif  // QNT_SERVER_SERVER_IO_HANDLER_H_
