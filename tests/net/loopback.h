#ifndef QNT_TESTS_NET_LOOPBACK_H_
#define QNT_TESTS_NET_LOOPBACK_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "net/io_handler_socket.h"
#include "net/socket_handle.h"
#include "net/tcp_connection.h"
#include "stack/stack.h"

// A connection on loopback: `connection` owns an I/O handler over the accepted
// end, `peer` is the raw client end the test writes and reads through.
class LoopbackPair {
 public:
  LoopbackPair();
  LoopbackPair(const LoopbackPair&) = delete;
  LoopbackPair& operator=(const LoopbackPair&) = delete;

  TQnTCPConnection& Connection() { return *connection_; }
  TQnIOHandlerSocket& Handler() { return *handler_; }
  TQnSocketHandle& Peer() { return peer_; }

  // Sends every byte from the peer.
  void PeerSend(std::string_view bytes);
  // Reads from the peer until `count` bytes arrived or the connection closed;
  // gives up after 5 s.
  std::string PeerReceive(size_t count);
  // Everything the peer receives until the connection closes (at most 5 s).
  std::string PeerReceiveAll();
  // Closes the peer's end: the connection sees an orderly close.
  void PeerClose() { peer_.ReleaseSocket(); }

 private:
  TQnStackUser stack_user_;
  TQnSocketHandle peer_;
  std::unique_ptr<TQnTCPConnection> connection_;
  TQnIOHandlerSocket* handler_ = nullptr;
};

// A listening handle on 127.0.0.1 and a port the system chose.
void ListenOnLoopback(TQnSocketHandle& handle, int queue_length = 5);

// Waits until `condition` holds, at most `limit`; returns whether it held.
bool WaitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds limit = std::chrono::seconds(5));

#endif  // QNT_TESTS_NET_LOOPBACK_H_
