#ifndef QNT_NET_TCP_CLIENT_H_
#define QNT_NET_TCP_CLIENT_H_

#include <string>

#include "net/tcp_connection.h"

// The outbound end of an active data connection (and a general TCP client).
// OpenConnection makes an owned TQnIOHandlerSocket when there is no handler,
// so CloseConnection frees it and the next OpenConnection makes a new one.
//
// Threads: driven by one thread at a time; DropSocket from any thread.
class TQnTCPClient : public TQnTCPConnection {
 public:
  TQnTCPClient() = default;

  // Connects to Host and Port from BoundIP and BoundPort (or the range
  // BoundPortLow..BoundPortHigh), waiting `wait_ms` (-1 or 0: a plain blocking
  // connect; otherwise a timed one, kSelectNoLimit without limit); then
  // attaches the intercept, reports hsConnected ("Connected.") and fires
  // OnConnected. Raises EQnAlreadyConnected "Already connected." while the
  // handler is open, and the errors of the connect (EQnSocketError, the bind
  // errors, EQnConnectTimeout, EQnConnectException); a failed connect has
  // dropped its socket.
  virtual void OpenConnection(int wait_ms = -1);
  // OpenConnection (-1), then everything until the peer closes; the connection
  // is closed on every path.
  virtual std::string FetchAll();
  // Fires OnConnected (self) when assigned.
  virtual void NotifyConnected();

  const std::string& Host() const { return host_; }
  virtual void SetHost(const std::string& host) { host_ = host; }
  int Port() const { return port_; }
  virtual void SetPort(int port) { port_ = port; }
  const std::string& BoundIP() const { return bound_ip_; }
  void SetBoundIP(const std::string& ip) { bound_ip_ = ip; }
  int BoundPort() const { return bound_port_; }
  void SetBoundPort(int port) { bound_port_ = port; }
  int BoundPortLow() const { return bound_port_low_; }
  void SetBoundPortLow(int port) { bound_port_low_ = port; }
  int BoundPortHigh() const { return bound_port_high_; }
  void SetBoundPortHigh(int port) { bound_port_high_ = port; }

  TNotifyEvent OnConnected;

 private:
  std::string host_;
  int port_ = 0;
  std::string bound_ip_;
  int bound_port_ = 0;
  int bound_port_low_ = 0;
  int bound_port_high_ = 0;
};

#endif  // QNT_NET_TCP_CLIENT_H_
