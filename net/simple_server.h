#ifndef QNT_NET_SIMPLE_SERVER_H_
#define QNT_NET_SIMPLE_SERVER_H_

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "net/io_handler_socket.h"
#include "net/socket_handle.h"
#include "net/tcp_connection.h"

class TQnProxyProtocol;

// The listening end of a passive data connection: binds one listening socket,
// accepts exactly one peer into this same object (which then moves data as any
// connection does) and closes the listening socket.
//
// The endpoint owns its I/O handler (it does not set OwnsIOHandler, so
// CloseConnection keeps it); ResetState and destruction free it.
//
// Threads: driven by one thread at a time. CancelWait and DropSocket may come
// from any thread and end a running WaitForClient within one readiness check
// (at most AcceptPoll, or 250 ms when AcceptPoll is 0).
class TQnSimpleServer : public TQnTCPConnection {
 public:
  TQnSimpleServer();
  ~TQnSimpleServer() override;

  // Makes the handler when there is none, binds (BindListener, when no
  // listening socket is open yet) and listens with a queue of 15. Afterwards
  // ListenBinding's IP and Port are what was bound. Raises the errors of
  // binding and listening (EQnCouldNotBindSocket, EQnSocketError, ...); a failed
  // start leaves no handler.
  virtual void StartListening();
  // Opens the listening socket and binds it to BoundIP and BoundPort; for
  // BoundPort 0, to a free port of the port range (PortMin to PortMax) or,
  // without one, of the dynamic range. Raises EQnCanNotBindPortInRange "Can
  // not bind in port range (%d - %d)" when no port of a set range is free. On
  // failure ListenSocket is -1 again.
  virtual void BindListener();
  // Starts listening when that has not happened, then waits for a peer and
  // accepts it into this endpoint. The listening socket is closed on every path,
  // so only one peer is ever accepted. A peer from another address than
  // AllowedPeerIP (when set) is closed at once and the wait goes on, within
  // the same time-out. Returns true when a peer was accepted;
  // false when CancelWait was called (also before the call), `timeout_ms`
  // expired (kSelectNoLimit / WaitForever: no limit) or `should_stop`, checked
  // before every readiness check, returned true. Raises EQnConnClosedGracefully
  // when the listening socket was released meanwhile (DropSocket from another
  // thread), also when this endpoint already waited once, and EQnSocketError for
  // a failed accept. Blocks in readiness checks of at most 250 ms each.
  virtual bool WaitForClient(int timeout_ms = WaitForever,
                             const std::function<bool()>& should_stop = nullptr);
  // Accepts a peer that has already connected, as WaitForClient does, and
  // returns true; returns false at once, still listening, when none is
  // waiting (peers of another address than AllowedPeerIP closed), when not
  // listening, or when CancelWait was called. Raises as
  // WaitForClient does for a released listening socket and a failed accept.
  // Closing the listening socket costs more than the accept: after a peer is
  // in, it is left open (not as ListenSocket) for CloseSpentListener, so that
  // the caller can answer its client first; until then a further peer is
  // queued and then reset rather than refused.
  bool AcceptWaitingPeer();
  // Closes the listening socket AcceptWaitingPeer left open, if any; so do
  // ResetState and destruction.
  void CloseSpentListener();
  // Makes a running WaitForClient return false at its next readiness check.
  // Any thread.
  virtual void CancelWait() { cancel_requested_.store(true); }
  // ResetState.
  virtual void StopListening() { ResetState(); }
  // The connection's reset, then no cancel request, not listening, and the
  // handler (with any socket it holds) freed.
  void ResetState() override;

  // The handler's SocketBinding (the listening socket, later the accepted
  // connection), or none while there is no handler.
  TQnSocketHandle* ListenBinding() const;

  const std::string& BoundIP() const { return bound_ip_; }
  void SetBoundIP(const std::string& ip) { bound_ip_ = ip; }
  int BoundPort() const { return bound_port_; }
  void SetBoundPort(int port) { bound_port_ = port; }
  // The ports a listener with BoundPort 0 takes; both 0 (the default): any
  // port of the dynamic range 49152-65535. The caller gives a valid range.
  int PortMin() const { return port_min_; }
  int PortMax() const { return port_max_; }
  void SetPortRange(int minimum, int maximum) {
    port_min_ = minimum;
    port_max_ = maximum;
  }
  // With a PROXY protocol (not owned; it outlives the endpoint): a peer from one
  // of its balancers must start with a header, whose address then counts as the
  // peer's, for AllowedPeerIP too; one without a valid header is closed as a
  // peer of another address is. None (the default): peers as they are.
  void SetProxyProtocol(const TQnProxyProtocol* protocol) { proxy_protocol_ = protocol; }
  // The one address a peer may come from; empty: any address.
  const std::string& AllowedPeerIP() const { return allowed_peer_ip_; }
  void SetAllowedPeerIP(const std::string& ip) { allowed_peer_ip_ = ip; }
  // The address of the last peer sent away for not being AllowedPeerIP
  // (empty: none). The waiting thread.
  const std::string& RefusedPeerIP() const { return refused_peer_ip_; }
  // The longest single readiness check in ms; 0 means 250.
  int AcceptPoll() const { return accept_poll_; }
  void SetAcceptPoll(int poll_ms) { accept_poll_ = poll_ms; }
  bool CancelRequested() const { return cancel_requested_.load(); }
  TQnSocket ListenSocket() const { return listen_socket_; }
  bool IsListening() const { return is_listening_; }

 private:
  void FreeHandler();
  enum class TAcceptOutcome { kAccepted, kListenerClosed, kRejected };
  // Accepts the pending peer into this endpoint and closes the listening
  // socket, or keeps it as the spent listener. A peer that AllowedPeerIP
  // refuses is closed and the endpoint keeps listening (kRejected).
  TAcceptOutcome AcceptPendingPeer(bool keep_listener);
  bool BalancedPeerNamed(TQnSocketHandle& binding) const;

  std::unique_ptr<TQnIOHandlerSocket> handler_;
  std::string bound_ip_;
  int bound_port_ = 0;
  int port_min_ = 0;
  int port_max_ = 0;
  std::string allowed_peer_ip_;
  std::string refused_peer_ip_;
  const TQnProxyProtocol* proxy_protocol_ = nullptr;
  int accept_poll_ = 0;
  std::atomic<bool> cancel_requested_{false};
  TQnSocket listen_socket_ = kInvalidSocket;
  TQnSocket spent_listener_ = kInvalidSocket;  // see AcceptWaitingPeer
  bool is_listening_ = false;
};

#endif  // QNT_NET_SIMPLE_SERVER_H_
