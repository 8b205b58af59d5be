#ifndef QNT_SERVER_SERVER_IO_HANDLER_SOCKET_H_
#define QNT_SERVER_SERVER_IO_HANDLER_SOCKET_H_

#include "server/server_io_handler.h"

// The server I/O handler over sockets: each accepted connection gets a new
// TQnIOHandlerSocket.
class TQnServerIOHandlerSocket : public TQnServerIOHandler {
 public:
  // With a waiting thread: waits for a pending connection until one comes or
  // the listening socket is closed, and returns none when the thread is halted
  // or the socket was closed. Without one: accepts at once. Raises EQnSocketError for an
  // accept failure other than a closed listening socket.
  std::unique_ptr<TQnIOHandler> AcceptPeer(TQnSocket listening_socket,
                                           TQnThread* waiting_thread) override;
};

#endif  // QNT_SERVER_SERVER_IO_HANDLER_SOCKET_H_
