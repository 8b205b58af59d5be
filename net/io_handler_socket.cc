#include "net/io_handler_socket.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>

#include "platform/exceptions.h"
#include "platform/native_thread.h"
#include "stack/stack.h"

namespace {

// What the connect thread leaves for the thread that waits for it.
struct ConnectOutcome {
  std::mutex mutex;
  std::condition_variable finished_signal;
  bool finished = false;     // guarded by mutex
  std::string failure_text;  // guarded by mutex; empty when the connect succeeded
};

constexpr size_t kConnectThreadStackSize = 128 * 1024;

}  // namespace

TQnIOHandlerSocket::TQnIOHandlerSocket() = default;

TQnIOHandlerSocket::~TQnIOHandlerSocket() { CloseTransport(); }

void TQnIOHandlerSocket::PrepareTransport() {
  if (!socket_binding_) {
    socket_binding_ = std::make_unique<TQnSocketHandle>();
  } else {
    socket_binding_->ResetAddresses(true);
  }
}

bool TQnIOHandlerSocket::IsOpen() { return socket_binding_ && socket_binding_->HasSocket(); }

void TQnIOHandlerSocket::CloseTransport() {
  if (socket_binding_) socket_binding_->ReleaseSocket();
}

bool TQnIOHandlerSocket::WaitForData(int wait_ms) {
  if (!socket_binding_) throw EQnConnClosedGracefully("Connection Closed Gracefully.");
  return socket_binding_->WaitReadable(wait_ms);
}

bool TQnIOHandlerSocket::WaitForDataOrWake(int wait_ms, const TWakeSignal& wake) {
  if (!socket_binding_) throw EQnConnClosedGracefully("Connection Closed Gracefully.");
  return socket_binding_->WaitReadable(wait_ms, wake);
}

int TQnIOHandlerSocket::ReceiveSome(void* buffer, int count) {
  if (!IsOpen()) throw EQnClosedSocket("Disconnected.");
  return socket_binding_->ReceiveBytes(buffer, count, 0);
}

int TQnIOHandlerSocket::SendSome(const void* buffer, int count) {
  if (!IsOpen()) throw EQnClosedSocket("Disconnected.");
  return socket_binding_->SendBytes(buffer, count, 0);
}

void TQnIOHandlerSocket::ConnectTo(const std::string& host, int port, const std::string& bound_ip,
                                   int bound_port, int port_low, int port_high, int wait_ms) {
  if (!socket_binding_) PrepareTransport();
  TQnSocketHandle& binding = *socket_binding_;
  // A host name resolves to an IPv4 address; only an IPv6 literal needs the
  // other family.
  const int family = TQnStack::AddressFamilyOf(host);
  binding.OpenSocket(kSocketTypeStream, kProtocolDefault, family);
  binding.SetIP(bound_ip);
  binding.SetPort(bound_port);
  binding.SetClientPortMin(port_low);
  binding.SetClientPortMax(port_high);
  // With no local address, port or range asked for, the connect itself picks the
  // local end; an explicit bind to port 0 would search the port space (slow with
  // many closing connections) and could not reuse a port that only the connect
  // knows to be free.
  if (!bound_ip.empty() || bound_port != 0 || (port_low != 0 && port_high != 0)) binding.BindLocal();

  TQnStack& stack = *StackInstance();
  if (!stack.IsDottedAddress(host)) ReportStatus(hsResolving, host);
  binding.SetRemote(stack.ResolveToAddress(host), port);
  if (!use_nagle_) {
    const int32_t on = 1;
    binding.SetOption(kLevelTcp, kOptionNoDelay, &on, sizeof(on));
  }
  ReportStatus(hsConnecting, binding.RemoteIP());
  if (wait_ms == -1 || wait_ms == 0) {
    stack.CheckResult(binding.ConnectRemote(family));
  } else {
    TimedConnect(wait_ms);
  }
}

void TQnIOHandlerSocket::TimedConnect(int wait_ms) {
  TQnSocketHandle* binding = socket_binding_.get();
  auto outcome = std::make_shared<ConnectOutcome>();
  TNativeThread thread;
  thread.Start(
      [binding, outcome] {
        std::string failure_text;
        try {
          TQnStack& stack = *StackInstance();
          stack.CheckResult(binding->ConnectRemote(binding->Family()));
        } catch (const std::exception& error) {
          failure_text = error.what();
          // A connect that fails without a message must still count as failed.
          if (failure_text.empty()) failure_text = ErrorClassName(error);
        }
        std::lock_guard<std::mutex> lock(outcome->mutex);
        outcome->failure_text = std::move(failure_text);
        outcome->finished = true;
        outcome->finished_signal.notify_all();
      },
      kConnectThreadStackSize);

  std::unique_lock<std::mutex> lock(outcome->mutex);
  const auto finished = [&outcome] { return outcome->finished; };
  // The caller waits on the thread's signal with a deadline instead of
  // sleeping in steps, so a connect that succeeds at once returns at once.
  if (wait_ms < 0) {
    outcome->finished_signal.wait(lock, finished);
  } else {
    outcome->finished_signal.wait_for(lock, std::chrono::milliseconds(wait_ms), finished);
  }
  if (outcome->finished) {
    const std::string failure_text = outcome->failure_text;
    lock.unlock();
    thread.Join();
    if (!failure_text.empty()) throw EQnConnectException(failure_text);
    return;
  }
  lock.unlock();
  // Closing the socket makes the pending connect fail at once.
  CloseTransport();
  thread.Join();
  throw EQnConnectTimeout("Connect timed out.");
}
