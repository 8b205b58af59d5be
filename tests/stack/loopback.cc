#include "tests/stack/loopback.h"

#include <algorithm>
#include <filesystem>
#include <iterator>

TListener ListenOnLoopback(TQnStack& stack, int queue_length) {
  TListener listener;
  listener.socket = stack.NewSocket(kSocketTypeStream, kProtocolDefault);
  stack.CheckResult(stack.SocketBind(listener.socket, kAddressFamilyInet, "127.0.0.1", 0));
  stack.CheckResult(stack.SocketListen(listener.socket, queue_length));
  int family;
  std::string address;
  // The bind asked for port 0, so the real number exists only now and has to be read back from the
  // socket.
  stack.SocketLocalName(listener.socket, family, address, listener.port);
  return listener;
}

TConnectedPair ConnectOnLoopback(TQnStack& stack) {
  TListener listener = ListenOnLoopback(stack);
  TConnectedPair pair;
  pair.client = stack.NewSocket(kSocketTypeStream, kProtocolDefault);
  // The queue takes the connection, so the connect completes before the accept.
  stack.CheckResult(stack.SocketConnect(pair.client, kAddressFamilyInet, "127.0.0.1",
                                        listener.port));
  std::string peer_address;
  int peer_port;
  pair.server = stack.SocketAccept(listener.socket, peer_address, peer_port);
  stack.CheckResult(pair.server);
  // An accepted connection lives on without its listener.
  stack.SocketClose(listener.socket);
  return pair;
}

void SendAll(TQnStack& stack, TQnSocket socket, const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    int result = stack.SocketSend(socket, text.data() + sent,
                                  static_cast<int>(text.size() - sent), 0);
    stack.CheckResult(result);
    // A short send moves the start: after 3 of 5 bytes the next round offers the last 2.
    sent += static_cast<size_t>(result);
  }
}

std::string ReceiveExactly(TQnStack& stack, TQnSocket socket, size_t length) {
  std::string received;
  char buffer[4096];
  while (received.size() < length) {
    // Asking only for what is missing leaves later bytes in the socket: for 5000 bytes, at most
    // 4096 and then the rest.
    size_t wanted = std::min(sizeof buffer, length - received.size());
    int result = stack.SocketReceive(socket, buffer, static_cast<int>(wanted), 0);
    stack.CheckResult(result);
    // Zero is the peer's end of stream, so the caller gets a shorter string, not an error.
    if (result == 0) break;
    received.append(buffer, static_cast<size_t>(result));
  }
  return received;
}

bool IPv6LoopbackAvailable(TQnStack& stack) {
  const TQnSocket socket = stack.SocketOpen(kAddressFamilyInet6, kSocketTypeStream, 0);
  if (socket == kInvalidSocket) return false;
  const bool bound = stack.SocketBind(socket, kAddressFamilyInet6, "::1", 0) == 0;
  stack.SocketClose(socket);
  return bound;
}

int OpenDescriptorCount() {
  // The iteration holds a descriptor on the directory itself and counts it too, so compare two
  // results of this function rather than trusting one as exact.
  return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                        std::filesystem::directory_iterator()));
}

void TLoopbackTest::TearDown() {
  for (TQnSocket socket : opened_) stack_.SocketClose(socket);
}

TConnectedPair TLoopbackTest::Pair() {
  TConnectedPair pair = ConnectOnLoopback(stack_);
  opened_.push_back(pair.client);
  opened_.push_back(pair.server);
  return pair;
}

std::vector<TQnSocket> TLoopbackTest::Unconnected(int count) {
  std::vector<TQnSocket> sockets;
  for (int i = 0; i < count; ++i) {
    sockets.push_back(stack_.NewSocket(kSocketTypeStream, kProtocolDefault));
    opened_.push_back(sockets.back());
  }
  return sockets;
}
