#ifndef QNT_NET_IO_HANDLER_H_
#define QNT_NET_IO_HANDLER_H_

#include <string>

#include "net/component.h"

class TQnIOHandlerSocket;
class TWakeSignal;

// The transport under a connection: a connection never touches a socket itself
// but reads and writes through one of these. TQnIOHandlerSocket is the socket
// implementation.
//
// Threads: one thread reads and one other thread may write at the same time;
// CloseTransport may come from any thread and wakes a thread blocked in
// WaitForData, ReceiveSome or SendSome.
class TQnIOHandler : public TQnComponent {
 public:
  TQnIOHandler() = default;
  // Subclasses close their transport in their own destructor.
  ~TQnIOHandler() override = default;

  // Called by the TCP server right after it accepted the connection.
  virtual void FinishAccept() {}
  virtual void CloseTransport() {}
  // Opens an outbound connection to `host`:`port` from `bound_ip`:`bound_port`
  // (or the range `port_low`..`port_high`), waiting at most `wait_ms`.
  virtual void ConnectTo(const std::string& host, int port, const std::string& bound_ip,
                         int bound_port, int port_low, int port_high, int wait_ms) {
    (void)host, (void)port, (void)bound_ip, (void)bound_port, (void)port_low, (void)port_high,
        (void)wait_ms;
  }
  virtual bool IsOpen() = 0;
  virtual void PrepareTransport() {}
  // True when data (or the peer's close) can be read within `wait_ms`
  // (kSelectNoLimit = no limit, 0 = only look).
  virtual bool WaitForData(int wait_ms) = 0;
  // WaitForData that also ends, false, as soon as `wake` is raised.
  virtual bool WaitForDataOrWake(int wait_ms, const TWakeSignal& wake) = 0;
  // Count received, 0 at an orderly close, -1 on error.
  virtual int ReceiveSome(void* buffer, int count) = 0;
  // Count sent, -1 on error.
  virtual int SendSome(const void* buffer, int count) = 0;
  // The socket handler that carries the bytes: the handler itself when it is
  // one, the transport of a handler layered over a socket (TLS), or none.
  virtual TQnIOHandlerSocket* SocketTransport() { return nullptr; }
};

#endif  // QNT_NET_IO_HANDLER_H_
