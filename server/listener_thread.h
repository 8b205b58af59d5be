#ifndef QNT_SERVER_LISTENER_THREAD_H_
#define QNT_SERVER_LISTENER_THREAD_H_

#include <condition_variable>
#include <mutex>

#include "net/socket_handle.h"
#include "platform/spare_descriptor.h"
#include "server/thread.h"

class TQnRFCReply;
class TQnTCPServer;
class TQnTCPServerConnection;

// Accepts the connections of one binding of a TCP server, one per LoopStep,
// and starts a session thread for each. Made and freed by the server at
// switch-on and switch-off; never takes the server's listener list lock.
class TQnListenerThread : public TQnThread {
 public:
  TQnListenerThread(TQnTCPServer& server, TQnSocketHandle& binding);
  ~TQnListenerThread() override;

  TQnSocketHandle& ListenBinding() const { return binding_; }
  TQnTCPServer& OwnerServer() const { return server_; }

  // Also wakes the pause after a failed accept step.
  void EndThread() override;

 protected:
  // Accepts one connection and launches its session; refuses a client the
  // server's AddressFilter refuses with RefusedAddressReply before any thread
  // is taken, and connections beyond MaxConnections or MaxConnectionsPerIP
  // with MaxConnectionReply (HandleConnectionLimit). An
  // error ends the step (OnListenException). When the descriptor table is full,
  // the waiting connection is accepted on the spare descriptor, answered with
  // ResourceLimitReply and closed, so that no client waits in silence;
  // otherwise the next step follows after a short pause, so a lasting failure
  // cannot spin.
  void LoopStep() override;
  // Releases the binding's socket.
  void AfterLoop() override;

 private:
  // Sends `reply` (a client that left already gets nothing) and closes.
  void RefuseAtOnce(TQnTCPServerConnection& connection, const TQnRFCReply& reply);
  // Waits up to the pause, or until the thread is halted.
  void PauseAfterError();
  // With the spare descriptor released: accepts the waiting connection, sends
  // ResourceLimitReply and closes it; then takes the spare again. False when
  // there was no spare to release or the accept failed even so.
  bool RefuseForLackOfDescriptors();

  TQnTCPServer& server_;
  TQnSocketHandle& binding_;
  TSpareDescriptor spare_;  // listener thread only
  std::mutex pause_mutex_;
  std::condition_variable pause_cv_;  // signalled by EndThread
};

#endif  // QNT_SERVER_LISTENER_THREAD_H_
