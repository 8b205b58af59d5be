#ifndef QNT_NET_SOCKET_HANDLE_H_
#define QNT_NET_SOCKET_HANDLE_H_

#include <atomic>
#include <string>

#include "platform/owned_collection.h"
#include "stack/stack.h"

class TQnSocketHandles;

// One platform socket with the local address and port it is bound to and the
// remote address and port it is connected to. Every socket of the system lives in
// one: a binding of the TCP server, or the socket of a connection's I/O handler.
//
// Threads: a handle belongs to one thread at a time. The one operation that may
// come from another thread is ReleaseSocket: it clears HasSocket before it shuts
// the socket down and closes it, so a thread blocked in accept, select or receive
// on it returns with a failure that the callers treat as the end. HasSocket and
// SocketHandle are atomic for that reason; nothing else is shared.
//
// Addresses are the stack's text: dotted IPv4 or IPv6 ("::1"); a handle's
// socket is of the family it was opened with.
//
// Errors: socket failures raise EQnSocketError ("Socket Error # %d\r\n%s"); the
// bind errors are EQnCouldNotBindSocket, EQnInvalidPortRange and
// EQnCanNotBindPortInRange; an IPv4 address text that is not dotted numeric
// raises EConvertError "'%s' is not a valid integer value", an IPv6 one that is
// no address EConvertError "'%s' is not a valid IPv6 address".
class TQnSocketHandle {
 public:
  // A handle without a socket and with empty addresses. When `collection` is
  // given, Port starts at its DefaultPort. The collection does not take the
  // handle over; use TQnSocketHandles::AddBinding for that.
  explicit TQnSocketHandle(TQnSocketHandles* collection = nullptr);
  TQnSocketHandle(const TQnSocketHandle&) = delete;
  TQnSocketHandle& operator=(const TQnSocketHandle&) = delete;
  // Releases the socket.
  virtual ~TQnSocketHandle();

  // Releases any socket held (addresses are kept), then creates a new socket of
  // the given type, protocol and family (callers pass the stream type, 0 and
  // the family of the address the socket is for, TQnStack::AddressFamilyOf).
  // Raises EQnInvalidSocket "Cannot allocate socket." when the stack cannot
  // create one.
  void OpenSocket(int socket_type = kSocketTypeStream, int protocol = kProtocolDefault,
                  int family = kAddressFamilyInet);
  // When HasSocket is set: clears it first, then shuts down the sending direction
  // and closes the socket; results are not tested. Otherwise nothing happens, so
  // the socket is closed once however often (and from however many threads) this
  // runs. Addresses and SocketHandle keep their values. Any thread may call it.
  virtual void ReleaseSocket();
  // Binds to IP and Port, or, when Port is 0 and both ends of the client port
  // range are set, to the first free port scanning from ClientPortMax down to
  // ClientPortMin. Raises EQnCouldNotBindSocket "Could not bind socket. Address
  // and port are already in use." (fixed port in use), EQnInvalidPortRange
  // "Invalid Port Range (%d - %d)" (min above max, before any bind),
  // EQnCanNotBindPortInRange "Can not bind in port range (%d - %d)" (every port
  // in use; Port is left at ClientPortMin) or EQnSocketError for any other
  // failure. After a failure the socket stays open; the caller releases it.
  void BindLocal();
  // One bind to IP (empty = any local address) and Port. True on success, after
  // which IP and Port hold what the platform reports; false when the address is
  // in use (10048); any other failure raises EQnSocketError.
  bool AttemptBind();
  // Puts the socket into listening state; raises EQnSocketError on failure.
  void StartListen(int queue_length);
  // Accepts one pending connection from `listening_socket` into this handle,
  // which first forgets (without closing) any socket it held. True on success,
  // with IP/Port naming the local end and RemoteIP/RemotePort the peer. False
  // when the accept failed because the listening socket was closed under it
  // (10004, 10038); any other failure raises EQnSocketError. Blocks until a
  // connection is pending or the listening socket is released. A caller that
  // knows the listening socket's address passes it: when that is one address
  // (not the wildcard) with its port, it is the connection's local end too and
  // need not be asked for.
  bool AcceptOn(TQnSocket listening_socket, const std::string& listening_ip = std::string(),
                int listening_port = 0);
  // Connects to RemoteIP and RemotePort and returns the stack's result
  // untested; when it is not -1, reads IP, Port, RemoteIP and RemotePort back
  // from the socket. Callers pass the family the socket was opened with.
  virtual int ConnectRemote(int family);
  void SetRemote(const std::string& address, int port);

  // The stack's receive and send on SocketHandle; results are untested: a byte
  // count, 0 when the peer closed (receive), or -1.
  int ReceiveBytes(void* buffer, int length, int flags);
  int SendBytes(const void* buffer, int length, int flags);
  virtual int ReceiveDatagram(void* buffer, int length, int flags, std::string& address,
                              int& port);
  // Sets a socket option; raises EQnSocketError on failure.
  void SetOption(int level, int option, const void* value, int length);
  // The value of a 4-byte integer socket option; raises EQnSocketError on
  // failure.
  int32_t IntOption(int level, int option);

  // True when the socket became readable (data, the peer's close, or a pending
  // connection) within `timeout_ms` (kSelectNoLimit = no limit, 0 = only look).
  // Raises EQnConnClosedGracefully "Connection Closed Gracefully." at once when
  // the handle holds no socket, also when it was released by another thread
  // while the wait ran.
  bool WaitReadable(int timeout_ms);
  // WaitReadable that also ends, false, as soon as `wake` is raised.
  bool WaitReadable(int timeout_ms, const TWakeSignal& wake);
  // The same wait on `socket`, without the no-socket test; false on time-out or
  // a failed wait.
  static bool WaitSocketReadable(TQnSocket socket, int timeout_ms);

  // Clears HasSocket (closes nothing), sets SocketHandle to -1 and clears the
  // remote address; with `include_local` the local one too.
  void ResetAddresses(bool include_local);
  // Read the socket's local / peer name into IP and Port / RemoteIP and
  // RemotePort; raise EQnSocketError on failure.
  void RefreshLocal();
  void RefreshRemote();
  // Copies IP, Port, RemoteIP and RemotePort; not the socket, HasSocket or the
  // port range.
  void AssignFrom(const TQnSocketHandle& source);

  // Hands the socket over to the caller: HasSocket is cleared and the socket is
  // returned, or -1 when the handle held none (it was never opened or was
  // released meanwhile). The caller then owns and closes the socket; a later
  // ReleaseSocket of this handle no longer touches it.
  TQnSocket TakeSocket();
  // The reverse of TakeSocket: the handle owns `socket` from now on, as it owns
  // one that OpenSocket made, and closes it on release. A socket it held is
  // forgotten, not closed. Addresses are kept.
  void AdoptSocket(TQnSocket socket);

  TQnSocket SocketHandle() const { return socket_handle_.load(); }
  // The family of the last OpenSocket (kAddressFamilyInet before any).
  int Family() const { return family_; }
  bool HasSocket() const { return has_socket_.load(); }
  const std::string& IP() const { return ip_; }
  void SetIP(const std::string& ip) { ip_ = ip; }
  int Port() const { return port_; }
  void SetPort(int port) { port_ = port; }
  const std::string& RemoteIP() const { return remote_ip_; }
  int RemotePort() const { return remote_port_; }
  int ClientPortMin() const { return client_port_min_; }
  void SetClientPortMin(int port) { client_port_min_ = port; }
  int ClientPortMax() const { return client_port_max_; }
  void SetClientPortMax(int port) { client_port_max_ = port; }

 private:
  std::atomic<TQnSocket> socket_handle_{kInvalidSocket};
  std::atomic<bool> has_socket_{false};
  int family_ = kAddressFamilyInet;
  std::string ip_;
  std::string remote_ip_;
  int port_ = 0;
  int remote_port_ = 0;
  int client_port_min_ = 0;
  int client_port_max_ = 0;
};

// The bindings of a TCP server: an owned collection of socket handles that gives
// each new one its DefaultPort. Used by the thread that configures the server.
class TQnSocketHandles : public TOwnedCollection<TQnSocketHandle> {
 public:
  TQnSocketHandles() = default;

  // Appends a new handle with an empty IP and Port = DefaultPort, and returns it.
  TQnSocketHandle& AddBinding();
  // The handle at a 0-based index; EListError outside.
  TQnSocketHandle& BindingAt(int index) const { return At(index); }
  // Replaces the items by copies (AssignFrom) of `source`'s items.
  void Assign(const TQnSocketHandles& source);

  int DefaultPort() const { return default_port_; }
  void SetDefaultPort(int port) { default_port_ = port; }

 private:
  int default_port_ = 0;
};

#endif  // QNT_NET_SOCKET_HANDLE_H_
