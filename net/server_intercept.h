#ifndef QNT_NET_SERVER_INTERCEPT_H_
#define QNT_NET_SERVER_INTERCEPT_H_

#include "net/connection_intercept.h"
#include "platform/component.h"

class TQnTCPConnection;

// Makes a connection intercept for each connection a TCP server accepts, before
// the greeting is sent. Called on the accepted connection's session thread.
class TQnServerIntercept : public TQnBaseComponent {
 public:
  TQnServerIntercept() = default;

  virtual void PrepareIntercept() = 0;
  // The intercept for `connection`; the server intercept keeps ownership of it
  // (it must outlive the connection's use of it, or be destroyed, which the
  // connection is told about).
  virtual TQnConnectionIntercept* InterceptFor(TQnTCPConnection* connection) = 0;
};

#endif  // QNT_NET_SERVER_INTERCEPT_H_
