/*
 * Counts each intercepted socket call, then injects the fault that is switched on or passes the
 * call to the real stack. Switches are read on every call, so a test can change them midway. A
 * hanging connect is released by SocketClose, which records the socket and signals it.
 */
#include "tests/net/fault_stack.h"

#include <algorithm>
#include <chrono>
#include <memory>

int FaultStack::SocketClose(TQnSocket socket) {
  ++closes;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Inserted under the mutex, so a connect about to sleep cannot miss the wake-up.
    closed_.insert(socket);
  }
  closed_signal_.notify_all();
  return TQnStackWrapper::SocketClose(socket);
}

int FaultStack::SocketSelect(std::vector<TQnSocket>* read_list,
                             std::vector<TQnSocket>* write_list,
                             std::vector<TQnSocket>* error_list, int timeout) {
  ++selects;
  return TQnStackWrapper::SocketSelect(read_list, write_list, error_list, timeout);
}

int FaultStack::SocketReceive(TQnSocket socket, void* buffer, int length, int flags) {
  ++receives;
  if (const int error = receive_error.load()) return Fail(error);
  return TQnStackWrapper::SocketReceive(socket, buffer, length, flags);
}

int FaultStack::SocketSend(TQnSocket socket, const void* buffer, int length, int flags) {
  ++sends;
  if (const int error = send_error.load()) return Fail(error);
  // With a limit of 3, a send of 10 bytes passes on 3, and the caller has to send the rest.
  if (const int limit = max_send.load(); limit > 0) length = std::min(length, limit);
  return TQnStackWrapper::SocketSend(socket, buffer, length, flags);
}

int FaultStack::SocketConnect(TQnSocket socket, int family, const std::string& address,
                              int port) {
  ++connects;
  if (connect_hangs.load()) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Gives up after 5 s if no close comes; the connect fails either way.
    closed_signal_.wait_for(lock, std::chrono::seconds(5),
                            [&] { return closed_.count(socket) > 0; });
    return Fail(kSocketErrorNotSocket);
  }
  return TQnStackWrapper::SocketConnect(socket, family, address, port);
}

int64_t FaultStack::TransmitWholeFile(TQnSocket socket, int file_descriptor, int64_t offset,
                                      int64_t count) {
  ++file_sends;
  if (const int error = send_error.load()) return Fail(error);
  return TQnStackWrapper::TransmitWholeFile(socket, file_descriptor, offset, count);
}

int64_t FaultStack::ReceiveIntoFile(TQnSocket socket, int file_descriptor, int64_t count,
                                    int& file_error) {
  ++file_receives;
  // Cleared first, so an injected socket error is not mistaken for a file error.
  file_error = 0;
  if (const int error = receive_error.load()) return Fail(error);
  return TQnStackWrapper::ReceiveIntoFile(socket, file_descriptor, count, file_error);
}

ScopedFaultStack::ScopedFaultStack()
    : factory_([this] {
        auto stack = std::make_unique<FaultStack>();
        // Kept before the move empties `stack`; ownership goes to the caller.
        stack_ = stack.get();
        return std::unique_ptr<TQnStack>(std::move(stack));
      }) {}
