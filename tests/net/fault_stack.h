#ifndef QNT_TESTS_NET_FAULT_STACK_H_
#define QNT_TESTS_NET_FAULT_STACK_H_

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>

#include "stack/stack.h"
#include "stack/stack_wrapper.h"

// A stack over the real one that counts calls and injects the faults a test
// switches on. Counters and switches may be used from any thread.
class FaultStack : public TQnStackWrapper {
 public:
  std::atomic<int> closes{0};
  std::atomic<int> selects{0};
  std::atomic<int> receives{0};
  std::atomic<int> sends{0};
  std::atomic<int> connects{0};
  std::atomic<int> file_sends{0};
  std::atomic<int> file_receives{0};

  std::atomic<int> max_send{0};       // > 0: a send takes at most this many bytes
  std::atomic<int> send_error{0};     // non-zero: sends fail with this number
  std::atomic<int> receive_error{0};  // non-zero: receives fail with this number
  std::atomic<bool> connect_hangs{false};  // connects wait until their socket is closed

  int SocketClose(TQnSocket socket) override;
  int SocketSelect(std::vector<TQnSocket>* read_list, std::vector<TQnSocket>* write_list,
                   std::vector<TQnSocket>* error_list, int timeout) override;
  int SocketReceive(TQnSocket socket, void* buffer, int length, int flags) override;
  int SocketSend(TQnSocket socket, const void* buffer, int length, int flags) override;
  int SocketConnect(TQnSocket socket, int family, const std::string& address,
                    int port) override;
  int64_t TransmitWholeFile(TQnSocket socket, int file_descriptor, int64_t offset,
                            int64_t count) override;
  int64_t ReceiveIntoFile(TQnSocket socket, int file_descriptor, int64_t count,
                          int& file_error) override;

 private:
  std::mutex mutex_;
  std::condition_variable closed_signal_;
  std::set<TQnSocket> closed_;  // guarded by mutex_
};

// Puts a FaultStack under every component created while it lives. Create it
// before the components of the test, so that they are destroyed first.
class ScopedFaultStack {
 public:
  ScopedFaultStack();
  FaultStack& Stack() { return *stack_; }

 private:
  FaultStack* stack_ = nullptr;
  TQnScopedStackClass factory_;
  TQnStackUser user_;
};

#endif  // QNT_TESTS_NET_FAULT_STACK_H_
