/*
 * Forwards socket calls to the wrapped stack and injects the faults the plan asks for. Accepting
 * or connecting on a server thread records the socket as data or control; sends and receives look
 * that role up to choose which fault applies, and closing forgets it. The plan's mutex guards the
 * two socket tables, while settings and counters are atomics.
 */
#include "tests/hostile/fault_stack.h"

#include <chrono>

namespace {

// A black-hole connect gives up on its own only after this long, so that a
// server that never closes the socket fails the test instead of hanging it.
constexpr auto kBlackHoleLimit = std::chrono::seconds(60);

}  // namespace

void FaultStack::Opened(TQnSocket socket) {
  if (socket == kInvalidSocket) return;
  std::lock_guard<std::mutex> lock(plan_.mutex);
  plan_.open_sockets.insert(socket);
  plan_.live_sockets = static_cast<int>(plan_.open_sockets.size());
}

TQnSocket FaultStack::SocketOpen(int family, int socket_type, int protocol) {
  const TQnSocket socket = TQnStackWrapper::SocketOpen(family, socket_type, protocol);
  Opened(socket);
  return socket;
}

TQnSocket FaultStack::SocketAccept(TQnSocket socket, std::string& address, int& port) {
  const TQnSocket accepted = TQnStackWrapper::SocketAccept(socket, address, port);
  Opened(accepted);
  if (accepted != kInvalidSocket && OnServerThread()) {
    int family = 0;
    std::string local_address;
    int local_port = 0;
    Target().SocketLocalName(accepted, family, local_address, local_port);
    // The local port tells the two kinds apart: a connection accepted on the control port stores
    // false, one on another port true. So control_port must be set before the first accept.
    std::lock_guard<std::mutex> lock(plan_.mutex);
    plan_.server_sockets[accepted] = local_port != plan_.control_port;
  }
  return accepted;
}

int FaultStack::SocketConnect(TQnSocket socket, int family, const std::string& address,
                              int port) {
  if (OnServerThread()) {
    {
      // Recorded before any fault is tried, so the socket counts as data even if the connect
      // fails; the entry lasts until SocketClose.
      std::lock_guard<std::mutex> lock(plan_.mutex);
      plan_.server_sockets[socket] = true;
    }
    if (const int error = Take(plan_.connect_error)) return Fail(error);
    if (const int delay = plan_.connect_delay_ms) {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    }
    if (plan_.connect_black_hole) {
      ++plan_.faults_hit;
      std::unique_lock<std::mutex> lock(plan_.mutex);
      // SocketClose erases under this same mutex and then notifies, so the wakeup can't be missed.
      // The real connect is never tried on this path.
      plan_.closed.wait_for(lock, kBlackHoleLimit,
                            [&] { return plan_.open_sockets.count(socket) == 0; });
      return Fail(kSocketErrorTimedOut);
    }
  }
  return TQnStackWrapper::SocketConnect(socket, family, address, port);
}

int FaultStack::SocketReceive(TQnSocket socket, void* buffer, int length, int flags) {
  // The fault is applied when the receive returns, so that a receive that was
  // already blocked when the test asked for it fails too; what it got is lost,
  // as on a broken connection.
  const int role = Role(socket);
  if (role == 0) {
    if (const int error = Take(plan_.control_receive_interrupt)) return Fail(error);
  }
  const int received = TQnStackWrapper::SocketReceive(socket, buffer, length, flags);
  // Uses the role read before the receive, since a close on another thread may have erased the
  // entry meanwhile.
  if (role == 1) {
    if (const int error = Take(plan_.data_receive_error)) return Fail(error);
  } else if (role == 0) {
    if (const int error = Take(plan_.control_receive_error)) return Fail(error);
  }
  return received;
}

int FaultStack::SocketSend(TQnSocket socket, const void* buffer, int length, int flags) {
  const int role = Role(socket);
  // The count is checked before the send and runs over all data sockets of this stack. With a
  // limit of 1000, sends of 600 and 600 pass and the third fails.
  if (role == 1 && data_bytes_sent_ >= plan_.data_send_after_bytes) {
    if (const int error = Take(plan_.data_send_error)) return Fail(error);
  }
  const int short_max = plan_.short_send_max;
  if (role >= 0 && short_max > 0 && length > short_max) length = short_max;
  const int sent = TQnStackWrapper::SocketSend(socket, buffer, length, flags);
  if (role == 1 && sent > 0) data_bytes_sent_ += sent;
  return sent;
}

int FaultStack::SocketClose(TQnSocket socket) {
  {
    // Forgotten before the real close: afterwards the system may hand the same number to another
    // thread's new socket, whose entry would then be erased.
    std::lock_guard<std::mutex> lock(plan_.mutex);
    plan_.open_sockets.erase(socket);
    plan_.server_sockets.erase(socket);
    plan_.live_sockets = static_cast<int>(plan_.open_sockets.size());
  }
  plan_.closed.notify_all();
  return TQnStackWrapper::SocketClose(socket);
}

int FaultStack::Role(TQnSocket socket) {
  if (!OnServerThread()) return -1;
  std::lock_guard<std::mutex> lock(plan_.mutex);
  const auto found = plan_.server_sockets.find(socket);
  if (found == plan_.server_sockets.end()) return -1;
  return found->second ? 1 : 0;
}

int FaultStack::Take(std::atomic<int>& error) {
  // The exchange reads and clears in one step, so two threads can't both take the same error.
  const int number = error.exchange(0);
  if (number != 0) ++plan_.faults_hit;
  return number;
}
