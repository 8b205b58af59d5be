#ifndef QNT_SERVER_TCP_SERVER_CONNECTION_H_
#define QNT_SERVER_TCP_SERVER_CONNECTION_H_

#include "net/tcp_connection.h"

class TQnTCPServer;

// The connection of one session: a TCP connection that knows the server that
// accepted it. Owned by its session thread.
class TQnTCPServerConnection : public TQnTCPConnection {
 public:
  explicit TQnTCPServerConnection(TQnTCPServer* server) : server_(server) {}

  TQnTCPServer* Server() const { return server_; }

 private:
  TQnTCPServer* server_;
};

#endif  // QNT_SERVER_TCP_SERVER_CONNECTION_H_
