#ifndef QNT_SERVER_PEER_THREAD_H_
#define QNT_SERVER_PEER_THREAD_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/wake_signal.h"
#include "server/tcp_server_connection.h"
#include "server/thread.h"

class TQnTCPServer;

// One session of a TCP server: serves one accepted connection (PeerConnection,
// owned) in exactly one run cycle: greeting and OnConnect, passes of the
// server's HandleExecute until the connection is closed, OnDisconnect; then it
// leaves the server's SessionThreads, gives itself back to the thread manager
// and frees itself. Made suspended by the thread manager, launched by the
// listener. Descendants (the FTP session) add their state and override
// ReleaseResources, calling this one last.
class TQnPeerThread : public TQnThread {
 public:
  // The stack of a session: modest, so that thousands of idle sessions stay
  // cheap.
  static constexpr size_t kSessionStackSize = 256 * 1024;

  TQnPeerThread();
  // Frees PeerConnection when the session still holds it (a session discarded
  // without being started).
  ~TQnPeerThread() override;

  // The session's connection, or none once the session has released it. The
  // session's own thread uses it freely; other threads read it only under the
  // lock of the server's SessionThreads, under which the session lets go of it.
  TQnTCPServerConnection* PeerConnection() const { return connection_.get(); }
  // Gives the session its connection; before Launch.
  void SetPeerConnection(std::unique_ptr<TQnTCPServerConnection> connection);
  // Takes the connection back from a session that was never launched.
  std::unique_ptr<TQnTCPServerConnection> TakePeerConnection();
  // The server of the connection; none once the connection is released.
  TQnTCPServer* Server() const { return connection_ ? connection_->Server() : nullptr; }
  // The client's address, as the accept reported it. Set by the listener
  // before the session is admitted; changed at most once afterwards, by the
  // session itself under the lock of SessionThreads before its greeting, when
  // a balancer's PROXY header names the client. Other threads read it under
  // that lock.
  const std::string& PeerIP() const { return peer_ip_; }
  void SetPeerIP(const std::string& ip) { peer_ip_ = ip; }
  // The time by which the session ends, however busy its client keeps it:
  // once it has passed, the next wait for a command line gets the server's
  // DeadlineReply and the close. time_point::max() (the default): none. The
  // session's own thread only.
  std::chrono::steady_clock::time_point Deadline() const { return deadline_; }
  void SetDeadline(std::chrono::steady_clock::time_point deadline) { deadline_ = deadline; }

  // --- held command lines (the session's own thread only) -------------------
  // Keeps `line` to be dispatched once the session is no longer busy
  // (TQnTCPServer::SessionBusy), after the lines held before it: a handler
  // that cannot run while the session is busy holds its line so that its
  // reply keeps its place among the replies. Only while the session is busy.
  void HoldLine(std::string_view line);
  bool HoldsLines() const { return held_start_ < held_lines_.size(); }
  // The bytes held, each line counted with one line end.
  size_t HeldSize() const { return held_lines_.size() - held_start_; }
  // Removes and returns the oldest held line; only while HoldsLines.
  std::string TakeHeldLine();
  // Forgets every held line: what the client sent before a change of the
  // connection's protection must not run under the new one.
  void DiscardHeldLines();
  // Raised by whatever makes the session busy once it no longer is (the end
  // of an FTP transfer), so that the wait for held lines ends at once. Made at
  // the first call, on the session's thread; from then on any thread may
  // raise it. Raises TPlatformError when no signal can be made.
  TWakeSignal& BusyEnded();

 protected:
  // FinishAccept, a balancer's PROXY header (AcceptProxyHeader; without a
  // valid one the session ends), the server intercept, the greeting and
  // OnConnect. Without an
  // I/O handler raises EQnTCPServerError with an empty message; when that or
  // FinishAccept fails, the thread frees itself when it ends.
  void BeforeLoop() override;
  // One pass of HandleExecute; see the server for the error rules.
  void LoopStep() override;
  // OnDisconnect.
  void AfterLoop() override;
  // When the session still holds its connection: gives the thread back (it then
  // frees itself when it ends), frees the connection and leaves SessionThreads,
  // which is its last use of the server.
  void ReleaseResources() override;

 private:
  std::unique_ptr<TQnTCPServerConnection> connection_;
  std::string peer_ip_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  // The held lines, each followed by a LF (a line never holds one), from
  // held_start_ on.
  std::string held_lines_;
  size_t held_start_ = 0;
  std::unique_ptr<TWakeSignal> busy_ended_;  // made by BusyEnded
};

#endif  // QNT_SERVER_PEER_THREAD_H_
