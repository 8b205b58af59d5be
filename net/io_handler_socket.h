#ifndef QNT_NET_IO_HANDLER_SOCKET_H_
#define QNT_NET_IO_HANDLER_SOCKET_H_

#include <memory>
#include <string>

#include "net/io_handler.h"
#include "net/socket_handle.h"

// The I/O handler over one socket handle (SocketBinding, owned, created by
// PrepareTransport). It opens outbound TCP connections, with an optional
// time-out enforced by a connect thread of its own.
//
// Threads: as TQnIOHandler. SocketBinding is created once and never replaced
// while the handler lives, so other threads may release its socket.
class TQnIOHandlerSocket : public TQnIOHandler {
 public:
  TQnIOHandlerSocket();
  // Closes the socket and frees SocketBinding.
  ~TQnIOHandlerSocket() override;

  // Creates SocketBinding (outside any collection) when there is none; otherwise
  // forgets its socket and addresses without closing them (close first).
  void PrepareTransport() override;
  // SocketBinding exists and holds an open socket.
  bool IsOpen() override;
  // Releases SocketBinding's socket (shutdown and close); any thread.
  void CloseTransport() override;
  // WaitReadable on SocketBinding; raises EQnConnClosedGracefully when it holds
  // no socket.
  bool WaitForData(int wait_ms) override;
  bool WaitForDataOrWake(int wait_ms, const TWakeSignal& wake) override;
  // ReceiveBytes / SendBytes on SocketBinding without flags; raise
  // EQnClosedSocket "Disconnected." when no socket is open.
  int ReceiveSome(void* buffer, int count) override;
  int SendSome(const void* buffer, int count) override;
  TQnIOHandlerSocket* SocketTransport() override { return this; }

  // The outbound connect: opens a stream socket (IPv6 for an IPv6 `host`,
  // IPv4 otherwise), binds it locally (`bound_ip`,
  // `bound_port`, or the range tried from its top down), resolves `host`
  // (reporting hsResolving for a name), switches coalescing off when UseNagle is
  // false, reports hsConnecting and connects. A wait of -1 or 0 is a plain
  // blocking connect raising EQnSocketError on failure; any other wait
  // (kSelectNoLimit included) runs the connect on a thread of its own and raises
  // EQnConnectTimeout "Connect timed out." when it has not finished in time, or
  // EQnConnectException with the connect thread's error text. Bind and
  // resolution errors are those of TQnSocketHandle and the stack. After a
  // failure the socket stays in SocketBinding; the caller closes it. Requires
  // PrepareTransport first.
  void ConnectTo(const std::string& host, int port, const std::string& bound_ip, int bound_port,
                 int port_low, int port_high, int wait_ms) override;

  TQnSocketHandle* SocketBinding() const { return socket_binding_.get(); }
  bool UseNagle() const { return use_nagle_; }
  void SetUseNagle(bool use_nagle) { use_nagle_ = use_nagle; }

 private:
  void TimedConnect(int wait_ms);

  std::unique_ptr<TQnSocketHandle> socket_binding_;
  bool use_nagle_ = true;
};

#endif  // QNT_NET_IO_HANDLER_SOCKET_H_
