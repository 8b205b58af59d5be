#include "tests/net/loopback.h"

#include <thread>

#include <gtest/gtest.h>

void ListenOnLoopback(TQnSocketHandle& handle, int queue_length) {
  handle.OpenSocket();
  handle.SetIP("127.0.0.1");
  handle.SetPort(0);
  handle.BindLocal();
  handle.StartListen(queue_length);
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so it runs at least once even with a limit of
  // zero.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

LoopbackPair::LoopbackPair() : connection_(std::make_unique<TQnTCPConnection>()) {
  TQnSocketHandle listener;
  ListenOnLoopback(listener, 1);
  peer_.OpenSocket();
  peer_.SetRemote("127.0.0.1", listener.Port());
  // The connect completes through the listen queue before the accept.
  StackInstance()->CheckResult(peer_.ConnectRemote(kAddressFamilyInet));
  handler_ = new TQnIOHandlerSocket();
  handler_->PrepareTransport();
  if (!handler_->SocketBinding()->AcceptOn(listener.SocketHandle())) {
    ADD_FAILURE() << "accept failed";
  }
  connection_->SetIOHandler(handler_);
  // From here the connection owns the handler, and `handler_` only borrows it.
  connection_->SetOwnsIOHandler(true);
  // A test that waits for bytes that never come fails instead of hanging.
  connection_->SetReadTimeout(5000);
}

void LoopbackPair::PeerSend(std::string_view bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const int result = peer_.SendBytes(bytes.data() + sent, static_cast<int>(bytes.size() - sent), 0);
    if (result <= 0) {
      ADD_FAILURE() << "peer send failed";
      return;
    }
    // A send may take only part of the bytes, so the next one starts after those already taken.
    sent += static_cast<size_t>(result);
  }
}

std::string LoopbackPair::PeerReceive(size_t count) {
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  char buffer[4096];
  while (received.size() < count && std::chrono::steady_clock::now() < deadline) {
    // Short waits let the loop recheck its 5 s deadline.
    if (!peer_.WaitReadable(100)) continue;
    const int result = peer_.ReceiveBytes(buffer, sizeof(buffer), 0);
    if (result <= 0) break;
    // The result may exceed `count`, since a receive takes whatever has arrived, up to 4096 bytes.
    received.append(buffer, static_cast<size_t>(result));
  }
  return received;
}

std::string LoopbackPair::PeerReceiveAll() { return PeerReceive(std::string::npos); }
