#include "net/simple_server.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <utility>

#include "net/proxy_protocol.h"
#include "platform/exceptions.h"
#include "platform/text.h"
#include "stack/stack.h"

namespace {

// The longest readiness check when AcceptPoll is 0: short enough that a cancel
// or a stop request ends the wait promptly, long enough not to spin.
constexpr int kAcceptSlice = 250;
constexpr int kListenQueue = 15;

// Binds to a port picked at random from the dynamic range, with address reuse, so
// that ports whose earlier transfers are still closing can serve again; false
// when none of a few tries was free. The system's own choice (port 0) cannot
// reuse such ports and slows down as they pile up; a random port is also harder
// for a third party to guess.
bool BindRandomDynamicPort(TQnSocketHandle& binding) {
  constexpr int kFirstDynamicPort = 49152;
  constexpr int kLastDynamicPort = 65535;
  constexpr int kTries = 32;
  thread_local std::minstd_rand generator{std::random_device{}()};
  std::uniform_int_distribution<int> port(kFirstDynamicPort, kLastDynamicPort);
  for (int i = 0; i < kTries; ++i) {
    binding.SetPort(port(generator));
    if (binding.AttemptBind()) return true;
  }
  binding.SetPort(0);
  return false;
}

// Binds to a free port of [minimum, maximum], trying each once from a random
// start, so that listeners spread over the range; raises when none is free.
void BindPortInRange(TQnSocketHandle& binding, int minimum, int maximum) {
  thread_local std::minstd_rand generator{std::random_device{}()};
  const int count = maximum - minimum + 1;
  const int first = std::uniform_int_distribution<int>(0, count - 1)(generator);
  for (int i = 0; i < count; ++i) {
    binding.SetPort(minimum + (first + i) % count);
    if (binding.AttemptBind()) return;
  }
  binding.SetPort(0);
  throw EQnCanNotBindPortInRange(
      StrFormat("Can not bind in port range (%d - %d)", minimum, maximum));
}

}  // namespace

// A peer from a balancer names its client in a PROXY header; false when it
// sends none that is valid.
bool TQnSimpleServer::BalancedPeerNamed(TQnSocketHandle& binding) const {
  if (proxy_protocol_ == nullptr || !proxy_protocol_->FromBalancer(binding.RemoteIP())) return true;
  try {
    proxy_protocol_->TakeHeader(binding);
    return true;
  } catch (const EQnException&) {
    return false;
  }
}

TQnSimpleServer::TQnSimpleServer() = default;

TQnSimpleServer::~TQnSimpleServer() {
  DropSocket();
  FreeHandler();
}

TQnSocketHandle* TQnSimpleServer::ListenBinding() const {
  return handler_ ? handler_->SocketBinding() : nullptr;
}

void TQnSimpleServer::FreeHandler() {
  CloseSpentListener();
  if (handler_) SetIOHandler(nullptr);
  handler_.reset();  // closes a socket the binding still holds
  listen_socket_ = kInvalidSocket;
}

void TQnSimpleServer::ResetState() {
  TQnTCPConnection::ResetState();
  cancel_requested_.store(false);
  is_listening_ = false;
  FreeHandler();
}

void TQnSimpleServer::StartListening() {
  if (ListenBinding() == nullptr) {
    ResetState();
    auto handler = std::make_unique<TQnIOHandlerSocket>();
    // Prepared before it is published: DropSocket from another thread may use
    // the handler as soon as it is set.
    handler->PrepareTransport();
    handler_ = std::move(handler);
    SetIOHandler(handler_.get());
  }
  try {
    if (listen_socket_ == kInvalidSocket) BindListener();
    ListenBinding()->StartListen(kListenQueue);
    is_listening_ = true;
  } catch (...) {
    FreeHandler();
    throw;
  }
}

void TQnSimpleServer::BindListener() {
  TQnSocketHandle& binding = *ListenBinding();
  binding.OpenSocket(kSocketTypeStream, kProtocolDefault, TQnStack::AddressFamilyOf(bound_ip_));
  listen_socket_ = binding.SocketHandle();
  try {
    binding.SetIP(bound_ip_);
    binding.SetPort(bound_port_);
    // Every transfer leaves a connection on its port closing for a while; address
    // reuse lets a later listener take such a port.
    const int32_t on = 1;
    binding.SetOption(kLevelSocket, kOptionReuseAddress, &on, sizeof(on));
    if (bound_port_ == 0 && port_min_ != 0) {
      BindPortInRange(binding, port_min_, port_max_);
    } else if (bound_port_ != 0 || !BindRandomDynamicPort(binding)) {
      binding.BindLocal();
    }
  } catch (...) {
    listen_socket_ = kInvalidSocket;
    throw;
  }
}

bool TQnSimpleServer::WaitForClient(int timeout_ms, const std::function<bool()>& should_stop) {
  if (!is_listening_) StartListening();
  TQnSocketHandle& binding = *ListenBinding();
  using Clock = std::chrono::steady_clock;
  const bool limited = timeout_ms >= 0;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limited ? timeout_ms : 0);

  for (;;) {
    bool pending = false;
    try {
      while (!cancel_requested_.load() && !(should_stop && should_stop())) {
        int slice = accept_poll_ > 0 ? accept_poll_ : kAcceptSlice;
        if (limited) {
          const auto left =
              std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                  .count();
          if (left <= 0) break;
          slice = static_cast<int>(std::min<int64_t>(slice, left));
        }
        if (binding.WaitReadable(slice)) {
          pending = true;
          break;
        }
      }
    } catch (const EQnConnClosedGracefully&) {
      // Whoever released the binding closed the listening socket with it.
      listen_socket_ = kInvalidSocket;
      throw;
    }

    if (!pending) {
      // Released through the binding, so the socket is closed exactly once.
      binding.ReleaseSocket();
      listen_socket_ = kInvalidSocket;
      return false;
    }
    const TAcceptOutcome outcome = AcceptPendingPeer(false);
    if (outcome != TAcceptOutcome::kRejected) return outcome == TAcceptOutcome::kAccepted;
  }
}

bool TQnSimpleServer::AcceptWaitingPeer() {
  if (!is_listening_ || cancel_requested_.load()) return false;
  TQnSocketHandle& binding = *ListenBinding();
  // Bounded by what the queue can hold: refused peers that keep coming are
  // left for the wait of the transfer.
  for (int i = 0; i <= kListenQueue; ++i) {
    try {
      // A connection the look reports stays queued until it is accepted, even
      // when its peer resets it meanwhile, so the accept that follows never
      // waits.
      if (!binding.WaitReadable(0)) return false;
    } catch (const EQnConnClosedGracefully&) {
      listen_socket_ = kInvalidSocket;
      throw;
    }
    const TAcceptOutcome outcome = AcceptPendingPeer(true);
    if (outcome != TAcceptOutcome::kRejected) return outcome == TAcceptOutcome::kAccepted;
  }
  return false;
}

void TQnSimpleServer::CloseSpentListener() {
  if (spent_listener_ != kInvalidSocket) {
    StackInstance()->SocketClose(std::exchange(spent_listener_, kInvalidSocket));
  }
}

TQnSimpleServer::TAcceptOutcome TQnSimpleServer::AcceptPendingPeer(bool keep_listener) {
  TQnSocketHandle& binding = *ListenBinding();
  // From here this call owns the listening socket: a release of the binding
  // from another thread can no longer close it, and it is closed below on
  // every path (or, once a peer is in, kept as the spent listener).
  const TQnSocket listening = binding.TakeSocket();
  listen_socket_ = kInvalidSocket;
  if (listening == kInvalidSocket) throw EQnConnClosedGracefully("Connection Closed Gracefully.");
  struct CloseListening {
    TQnSocket socket;
    ~CloseListening() {
      if (socket != kInvalidSocket) StackInstance()->SocketClose(socket);
    }
  } close_listening{listening};

  // The binding still names the listening socket's address, which becomes the
  // connection's local end.
  const std::string listening_ip = binding.IP();
  const int listening_port = binding.Port();
  const bool accepted = binding.AcceptOn(listening, listening_ip, listening_port);
  if (accepted && KnownClosed()) {
    // Dropped from another thread while the accept ran: the drop must win.
    binding.ReleaseSocket();
    throw EQnConnClosedGracefully("Connection Closed Gracefully.");
  }
  if (!accepted) return TAcceptOutcome::kListenerClosed;
  if (!BalancedPeerNamed(binding) ||
      (!allowed_peer_ip_.empty() && binding.RemoteIP() != allowed_peer_ip_)) {
    // Whoever else reaches the port is sent away, and the port keeps waiting
    // for the one peer it is for.
    refused_peer_ip_ = binding.RemoteIP();
    binding.ReleaseSocket();
    binding.AdoptSocket(std::exchange(close_listening.socket, kInvalidSocket));
    binding.SetIP(listening_ip);
    binding.SetPort(listening_port);
    listen_socket_ = binding.SocketHandle();
    if (KnownClosed()) {
      // A drop from another thread that found no socket to close while the
      // listening one was out of the binding.
      binding.ReleaseSocket();
      listen_socket_ = kInvalidSocket;
      throw EQnConnClosedGracefully("Connection Closed Gracefully.");
    }
    return TAcceptOutcome::kRejected;
  }
  if (keep_listener) spent_listener_ = std::exchange(close_listening.socket, kInvalidSocket);
  return TAcceptOutcome::kAccepted;
}
