#ifndef QNT_SERVER_SERVER_IO_HANDLER_SOCKET_H_
#define QNT_SERVER_SERVER_IO_HANDLER_SOCKET_H_

#include "server/server_io_handler.h"

// The server I/O handler over sockets: each accepted connection gets a new
// TQnIOHandlerSocket.
class TQnServerIOHandlerSocket : public TQnServerIOHandler {
 public:
  // With a waiting thread: waits in slices of 100 ms for a pending connection
  // as long as the thread is not halted, so a halted listener notices within a
  // tenth of a second; returns none when it is halted or the listening socket
  // was closed. Without one: accepts at once. Raises EQnSocketError for an
  // accept failure other than a closed listening socket.
  std::unique_ptr<TQnIOHandler> AcceptPeer(TQnSocket listening_socket,
                                           TQnThread* waiting_thread) override;
};

#endif  // QNT_SERVER_SERVER_IO_HANDLER_SOCKET_H_
