#ifndef QNT_TESTS_HOSTILE_FAULT_STACK_H_
#define QNT_TESTS_HOSTILE_FAULT_STACK_H_

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "stack/stack_wrapper.h"

// What a FaultStack does to the server's sockets. Faults touch only calls made
// on threads other than the test's own (the server's listener, session and
// data-channel threads), so the test's client sockets are never disturbed.
// Every field may be changed by the test while the server runs.
struct FaultPlan {
  std::thread::id client_thread = std::this_thread::get_id();
  std::atomic<int> control_port{0};  // the server's listening port, once known

  // One-shot errors (0 = none): the next matching call fails with the number
  // (a receive when it returns, whatever it received).
  std::atomic<int> data_send_error{0};
  std::atomic<int> data_send_after_bytes{0};  // ...once this many bytes went out
  std::atomic<int> data_receive_error{0};
  std::atomic<int> control_receive_error{0};
  // Fails the next control receive before it receives anything (an interrupted
  // call loses no data).
  std::atomic<int> control_receive_interrupt{0};
  std::atomic<int> connect_error{0};
  // Drops the one-shot errors that no call has taken.
  void ClearOneShots() {
    data_send_error = 0;
    data_receive_error = 0;
    control_receive_error = 0;
    control_receive_interrupt = 0;
    connect_error = 0;
  }
  // Lasting conditions.
  std::atomic<int> connect_delay_ms{0};
  std::atomic<bool> connect_black_hole{false};  // blocks until the socket is closed
  std::atomic<int> short_send_max{0};          // 0 = whole sends

  // Sockets that are open now (every thread's), and a record of the faults hit.
  std::atomic<int> live_sockets{0};
  std::atomic<int> faults_hit{0};

  // Sockets of server threads: data connections (accepted on a port other than
  // the control port, or connected out) and control connections.
  std::mutex mutex;
  std::condition_variable closed;
  std::map<int, bool> server_sockets;  // socket -> is data; guarded by mutex
  std::set<int> open_sockets;          // guarded by mutex
};

// A forwarding stack that injects the faults of its plan.
class FaultStack : public TQnStackWrapper {
 public:
  explicit FaultStack(FaultPlan& plan) : plan_(plan) {}

  TQnSocket SocketOpen(int family, int socket_type, int protocol) override;
  TQnSocket SocketAccept(TQnSocket socket, std::string& address, int& port) override;
  int SocketConnect(TQnSocket socket, int family, const std::string& address,
                    int port) override;
  int SocketReceive(TQnSocket socket, void* buffer, int length, int flags) override;
  int SocketSend(TQnSocket socket, const void* buffer, int length, int flags) override;
  int SocketClose(TQnSocket socket) override;

 private:
  bool OnServerThread() const { return std::this_thread::get_id() != plan_.client_thread; }
  // 1 data, 0 control, -1 not a server connection.
  int Role(TQnSocket socket);
  // Takes a one-shot error for this call: the number, or 0.
  int Take(std::atomic<int>& error);
  void Opened(TQnSocket socket);

  FaultPlan& plan_;
  std::atomic<int> data_bytes_sent_{0};
};

#endif  // QNT_TESTS_HOSTILE_FAULT_STACK_H_
