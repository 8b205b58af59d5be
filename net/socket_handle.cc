#include "net/socket_handle.h"

#include <memory>
#include <vector>

#include "platform/exceptions.h"
#include "platform/text.h"

namespace {

// A handle lives inside a network component (a server's bindings, an I/O
// handler), which holds the stack for as long as the handle can be used.
TQnStack& Stack() { return *StackInstance(); }

// Whether `text` names one IPv4 address in the form the stack writes it (four
// decimal bytes, no leading zeros), not the wildcard 0.0.0.0.
bool IsOneAddress(const std::string& text) {
  int parts = 0;
  size_t i = 0;
  while (i < text.size() && parts < 4) {
    const size_t start = i;
    int value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      value = value * 10 + (text[i] - '0');
      ++i;
    }
    const size_t digits = i - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return false;
    ++parts;
    if (parts < 4) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
  }
  return parts == 4 && i == text.size() && text != "0.0.0.0";
}

}  // namespace

TQnSocketHandle::TQnSocketHandle(TQnSocketHandles* collection) {
  ResetAddresses(true);
  if (collection != nullptr) port_ = collection->DefaultPort();
}

TQnSocketHandle::~TQnSocketHandle() { ReleaseSocket(); }

void TQnSocketHandle::OpenSocket(int socket_type, int protocol, int family) {
  ReleaseSocket();
  const TQnSocket socket = Stack().NewSocket(socket_type, protocol, family);
  family_ = family;
  socket_handle_.store(socket);
  has_socket_.store(true);
}

void TQnSocketHandle::ReleaseSocket() {
  // The exchange makes exactly one caller the closer, whichever thread it is on,
  // and every other thread sees the handle empty before the socket goes.
  if (!has_socket_.exchange(false)) return;
  TQnStack* stack = StackInstance();
  if (stack == nullptr) return;
  const TQnSocket socket = socket_handle_.load();
  stack->SocketShutdown(socket, kShutdownSend);
  stack->SocketClose(socket);
}

TQnSocket TQnSocketHandle::TakeSocket() {
  if (!has_socket_.exchange(false)) return kInvalidSocket;
  return socket_handle_.load();
}

void TQnSocketHandle::AdoptSocket(TQnSocket socket) {
  socket_handle_.store(socket);
  has_socket_.store(true);
}

void TQnSocketHandle::BindLocal() {
  if (port_ != 0 || client_port_min_ == 0 || client_port_max_ == 0) {
    if (!AttemptBind()) {
      throw EQnCouldNotBindSocket("Could not bind socket. Address and port are already in use.");
    }
    return;
  }
  if (client_port_min_ > client_port_max_) {
    throw EQnInvalidPortRange(
        StrFormat("Invalid Port Range (%d - %d)", client_port_min_, client_port_max_));
  }
  for (int port = client_port_max_; port >= client_port_min_; --port) {
    port_ = port;
    if (AttemptBind()) return;
  }
  throw EQnCanNotBindPortInRange(
      StrFormat("Can not bind in port range (%d - %d)", client_port_min_, client_port_max_));
}

bool TQnSocketHandle::AttemptBind() {
  TQnStack& stack = Stack();
  const int result = stack.SocketBind(SocketHandle(), family_, ip_, port_);
  if (stack.CheckResult(result, {kSocketErrorAddressInUse})) return false;
  // Bound to one address and port, the socket's local end is just that.
  if (!IsOneAddress(ip_) || port_ == 0) RefreshLocal();
  return true;
}

void TQnSocketHandle::StartListen(int queue_length) {
  TQnStack& stack = Stack();
  stack.CheckResult(stack.SocketListen(SocketHandle(), queue_length));
}

bool TQnSocketHandle::AcceptOn(TQnSocket listening_socket, const std::string& listening_ip,
                               int listening_port) {
  ResetAddresses(true);
  TQnStack& stack = Stack();
  std::string remote_ip;
  int remote_port = 0;
  const TQnSocket socket = stack.SocketAccept(listening_socket, remote_ip, remote_port);
  // A listening socket closed by another thread makes a blocked accept fail
  // with one of these two: the end of accepting, not an error.
  if (stack.CheckResult(socket, {kSocketErrorInterrupted, kSocketErrorNotSocket})) return false;
  socket_handle_.store(socket);
  has_socket_.store(true);
  // The accept already answered with the peer; asking again could only fail
  // for a peer that reset meanwhile.
  remote_ip_ = remote_ip;
  remote_port_ = remote_port;
  if (IsOneAddress(listening_ip) && listening_port != 0) {
    ip_ = listening_ip;
    port_ = listening_port;
  } else {
    RefreshLocal();
  }
  return true;
}

int TQnSocketHandle::ConnectRemote(int family) {
  const int result = Stack().SocketConnect(SocketHandle(), family, remote_ip_, remote_port_);
  if (result != kSocketError) {
    RefreshLocal();
    RefreshRemote();
  }
  return result;
}

void TQnSocketHandle::SetRemote(const std::string& address, int port) {
  remote_ip_ = address;
  remote_port_ = port;
}

int TQnSocketHandle::ReceiveBytes(void* buffer, int length, int flags) {
  return Stack().SocketReceive(SocketHandle(), buffer, length, flags);
}

int TQnSocketHandle::SendBytes(const void* buffer, int length, int flags) {
  return Stack().SocketSend(SocketHandle(), buffer, length, flags);
}

int TQnSocketHandle::ReceiveDatagram(void* buffer, int length, int flags, std::string& address,
                                     int& port) {
  return Stack().SocketReceiveFrom(SocketHandle(), buffer, length, flags, address, port);
}

void TQnSocketHandle::SetOption(int level, int option, const void* value, int length) {
  TQnStack& stack = Stack();
  stack.CheckResult(stack.SocketSetOption(SocketHandle(), level, option, value, length));
}

int32_t TQnSocketHandle::IntOption(int level, int option) {
  TQnStack& stack = Stack();
  int32_t value = 0;
  int length = sizeof(value);
  stack.CheckResult(stack.SocketGetOption(SocketHandle(), level, option, &value, length));
  return value;
}

bool TQnSocketHandle::WaitReadable(int timeout_ms) {
  if (!HasSocket()) throw EQnConnClosedGracefully("Connection Closed Gracefully.");
  if (WaitSocketReadable(SocketHandle(), timeout_ms)) return true;
  // A release from another thread makes the wait fail; the reader must learn
  // that the socket is gone, not that the wait merely expired.
  if (!HasSocket()) throw EQnConnClosedGracefully("Connection Closed Gracefully.");
  return false;
}

bool TQnSocketHandle::WaitReadable(int timeout_ms, const TWakeSignal& wake) {
  if (!HasSocket()) throw EQnConnClosedGracefully("Connection Closed Gracefully.");
  if (Stack().SocketWaitReadable(SocketHandle(), wake, timeout_ms) == 1) return true;
  if (!HasSocket()) throw EQnConnClosedGracefully("Connection Closed Gracefully.");
  return false;
}

bool TQnSocketHandle::WaitSocketReadable(TQnSocket socket, int timeout_ms) {
  std::vector<TQnSocket> read_list{socket};
  return Stack().SocketSelect(&read_list, nullptr, nullptr, timeout_ms) == 1;
}

void TQnSocketHandle::ResetAddresses(bool include_local) {
  has_socket_.store(false);
  socket_handle_.store(kInvalidSocket);
  remote_ip_.clear();
  remote_port_ = 0;
  if (include_local) {
    ip_.clear();
    port_ = 0;
  }
}

void TQnSocketHandle::RefreshLocal() {
  int family = 0;
  Stack().SocketLocalName(SocketHandle(), family, ip_, port_);
}

void TQnSocketHandle::RefreshRemote() {
  int family = 0;
  Stack().SocketPeerName(SocketHandle(), family, remote_ip_, remote_port_);
}

void TQnSocketHandle::AssignFrom(const TQnSocketHandle& source) {
  ip_ = source.ip_;
  port_ = source.port_;
  remote_ip_ = source.remote_ip_;
  remote_port_ = source.remote_port_;
}

TQnSocketHandle& TQnSocketHandles::AddBinding() {
  auto handle = std::make_unique<TQnSocketHandle>(this);
  handle->SetPort(default_port_);
  return Append(std::move(handle));
}

void TQnSocketHandles::Assign(const TQnSocketHandles& source) {
  if (&source == this) return;
  Clear();
  for (const auto& item : source) {
    auto handle = std::make_unique<TQnSocketHandle>(this);
    handle->AssignFrom(*item);
    Append(std::move(handle));
  }
}
