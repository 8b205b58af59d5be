#ifndef QNT_SERVER_TCP_SERVER_H_
#define QNT_SERVER_TCP_SERVER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "net/component.h"
#include "net/proxy_protocol.h"
#include "net/rfc_reply.h"
#include "net/server_intercept.h"
#include "net/socket_handle.h"
#include "server/address_filter.h"
#include "server/command.h"
#include "server/command_handler.h"
#include "server/peer_thread.h"
#include "server/server_io_handler.h"
#include "server/thread_list.h"
#include "server/thread_mgr.h"

class TQnListenerThread;

enum TQnReuseSocket { rsOSDependent, rsTrue, rsFalse };

// The class of a server's session threads: makes a new, halted and suspended
// session.
using TQnSessionThreadClass = std::function<std::unique_ptr<TQnPeerThread>()>;

template <typename T>
TQnSessionThreadClass SessionThreadClassOf() {
  return [] { return std::unique_ptr<TQnPeerThread>(std::make_unique<T>()); };
}

using TQnServerThreadEvent = std::function<void(TQnPeerThread* AThread)>;
using TQnServerThreadExceptionEvent =
    std::function<void(TQnPeerThread* AThread, const std::exception& AException)>;
using TQnListenExceptionEvent =
    std::function<void(TQnListenerThread* AThread, const std::exception& AException)>;
using TQnBeforeCommandHandlerEvent =
    std::function<void(TQnTCPServer* ASender, const std::string& AData, TQnPeerThread* AThread)>;
using TQnAfterCommandHandlerEvent =
    std::function<void(TQnTCPServer* ASender, TQnPeerThread* AThread)>;
using TQnNoCommandHandlerEvent =
    std::function<void(TQnTCPServer* ASender, const std::string& AData, TQnPeerThread* AThread)>;
// Something for the operator that ended a connection or failed a command, as
// one line of text (a refused PROXY header, say). Session threads, many at once.
using TQnServerWarningEvent = std::function<void(const std::string& AText)>;

// A multi-threaded TCP server. Switched on (Active), it listens on each of its
// Bindings with one listener thread per binding; every accepted connection gets
// a session thread of SessionThreadClass, which sends the Greeting and then,
// pass after pass, reads one command line and dispatches it to
// CommandHandlers (or calls OnExecute when there is no command table).
// Switched off, it stops the listeners, closes every session's socket and waits
// up to TerminateWaitTime for the sessions to end.
//
// Threads: the owner's thread configures the server, switches it on and off and
// frees it; settings, replies and the command table are not changed while the
// server is active, but for MaxConnections, MaxConnectionsPerIP and
// IdleTimeout, which any thread may set at any time. The session events and the dispatch events run on the
// session threads, OnListenException on a listener thread, all of them on many
// threads at once.
class TQnTCPServer : public TQnComponent {
 public:
  TQnTCPServer();
  // Switches the server off. When sessions outlast TerminateWaitTime, waits
  // without limit for them (their sockets are closed): no session may outlive
  // the server it uses. A descendant whose sessions use its own members does
  // the same first in its own destructor.
  ~TQnTCPServer() override;

  // --- switching on and off --------------------------------------------------
  bool Active() const { return active_; }
  // Switching on: InitCommandHandlers once; a binding on DefaultPort when there
  // is none; the thread manager and I/O handler (made now when none is set);
  // then per binding: open, the reuse option, bind, listen, launch a listener.
  // A failure (for example EQnCouldNotBindSocket for a port in use, its text
  // followed by "(address %s, port %d)" of the binding) undoes what
  // was started, passes the error on and leaves Active False.
  // Switching off: StopListeners, then DisconnectSessions; raises
  // EQnTerminateThreadTimeout "Terminate Thread Timeout" and leaves Active True
  // when sessions outlast TerminateWaitTime. Setting the current value does
  // nothing.
  virtual void SetActive(bool active);

  // Under ListenerList's lock: ends each listener, releases its binding's
  // socket, waits for it and frees it; then frees ListenerList.
  void StopListeners();
  // Closes every session's socket (under SessionThreads' lock), then waits up to
  // TerminateWaitTime for SessionThreads to become empty; raises
  // EQnTerminateThreadTimeout "Terminate Thread Timeout" when it does not.
  void DisconnectSessions();

  // --- session hooks (called on the session's thread) ------------------------
  // With IdleTimeout, limits every write to the connection to that long
  // without progress (a reply the client does not read then ends the
  // session); sends the Greeting, then fires OnConnect.
  virtual void HandleConnect(TQnPeerThread* thread);
  // Fires OnDisconnect.
  virtual void HandleDisconnect(TQnPeerThread* thread);
  // One pass of a session. With a command table (CommandHandlersEnabled and at
  // least one handler): reads one line and dispatches it, firing
  // OnBeforeCommandHandler and OnAfterCommandHandler (also when the dispatch
  // raised) around it; returns True. Without: fires OnExecute and returns
  // whether it is assigned. Raises the connection's and the dispatch's errors.
  //
  // Held lines (TQnPeerThread::HoldLine) keep the order of the replies: once
  // the session is no longer busy, a pass dispatches the oldest held line in
  // place of reading one, so a held line that makes the session busy again
  // keeps the rest waiting. A line that WaitsWhileBusy is held the same way
  // when it arrives while the session is busy. While lines are held and the
  // session is busy, a pass waits for the next line (IdleTimeout does not
  // apply: the session is busy) and holds it behind the others, unless it
  // OvertakesHeldLines; the wait ends at once when the session's BusyEnded is
  // raised or the connection closes. The held lines together may take
  // MaxLineLength bytes of the connection, as one line may: a line beyond that
  // raises EQnReadLnMaxLineLengthExceeded "Max line length exceeded.", which
  // ends the session. A held line is dispatched, its events fired, only when
  // it runs.
  virtual bool HandleExecute(TQnPeerThread* thread);
  // The fate of a line that no handler took: OnNoCommandHandler when assigned;
  // else ReplyUnknownCommand as it stands when it has content; else raises
  // EQnTCPServerError "No command handler found.".
  virtual void HandleNoCommand(const std::string& line, TQnPeerThread* thread);
  // Whether the session is busy with work that reads no command line (an FTP
  // transfer, say), so that IdleTimeout must not end it and held lines wait;
  // false here. Whatever ends the busy state raises the session's BusyEnded
  // after it. Session thread.
  virtual bool SessionBusy(TQnPeerThread* thread);
  // Whether `line` is dispatched at once, while the session is busy, although
  // earlier lines are held (an FTP client's ABOR and QUIT); false here.
  // Session thread.
  virtual bool OvertakesHeldLines(const std::string& line, TQnPeerThread* thread);
  // Whether `line`, read while the session is busy and holds no line, is held
  // (its reply would otherwise come before the busy work's) rather than
  // dispatched at once; false here. Session thread.
  virtual bool WaitsWhileBusy(const std::string& line, TQnPeerThread* thread);
  // The first enabled handler of the command table that takes `line`, or none.
  // Nothing runs. Any thread while the server is active.
  TQnCommandHandler* HandlerFor(const std::string& line);
  // Waits up to `duration` on a session's thread; returns false at once when
  // the server begins to disconnect its sessions (switch-off), true when the
  // time has passed. A pause of one session holds up no other.
  bool SessionPause(std::chrono::milliseconds duration);
  // Adds the session to SessionThreads unless that would exceed MaxConnections
  // or, for its PeerIP, MaxConnectionsPerIP; one lock for the counts and the
  // addition. Returns whether it was added. Listener threads.
  bool AdmitSession(TQnPeerThread* session);
  // For a connection from one of ProxyProtocol's balancers, on the session's
  // thread before anything else is sent or read: reads its PROXY header, makes
  // the header's address the connection's remote end and the session's PeerIP
  // (under SessionThreads' lock), and applies MaxConnectionsPerIP to it (the
  // listener did not, for the balancer's own address). False when the session
  // must end: no valid header in time (OnWarning says why) or one client too
  // many (MaxConnectionReply sent). Any other connection: true.
  bool AcceptProxyHeader(TQnPeerThread* session);
  // Whether a connection from `address` may be served: AddressFilter's answer,
  // asked for a balancer of ProxyProtocol only once its header names the
  // client. True without a filter. Listener threads.
  bool AdmitsAddress(const std::string& address);
  // A connection from `address` that MaxConnections or MaxConnectionsPerIP
  // refused; nothing here. Listener threads and, for a client a PROXY header
  // names, its session's thread.
  virtual void HandleConnectionLimit(const std::string& address);
  // The dispatch of one non-empty line through the command table: the first
  // enabled handler that takes it, else HandleNoCommand.
  virtual void DispatchLine(const std::string& line, TQnPeerThread* thread);
  // Fires OnException.
  void HandleSessionException(TQnPeerThread* thread, const std::exception& error);
  // Fires OnListenException; on the listener's thread.
  void HandleListenException(TQnListenerThread* listener, const std::exception& error);

  // True when there is no list, else whether it holds fewer than n threads.
  static bool HasFewerThan(const TQnThreadList* list, size_t n);

  // --- settings ---------------------------------------------------------------
  TQnSocketHandles& Bindings() { return bindings_; }
  // Copies the given bindings' addresses and ports into the server's own.
  virtual void SetBindings(const TQnSocketHandles& bindings) { bindings_.Assign(bindings); }
  TQnCommandHandlers& CommandHandlers() { return command_handlers_; }
  bool CommandHandlersEnabled() const { return command_handlers_enabled_; }
  void SetCommandHandlersEnabled(bool enabled) { command_handlers_enabled_ = enabled; }
  // The port a new binding starts with (the Bindings' DefaultPort).
  int DefaultPort() const { return bindings_.DefaultPort(); }
  virtual void SetDefaultPort(int port) { bindings_.SetDefaultPort(port); }
  TQnRFCReply& Greeting() { return greeting_; }
  void SetGreeting(const TQnRFCReply& reply) { greeting_ = reply; }
  TQnServerIntercept* Intercept() const { return intercept_; }
  virtual void SetIntercept(TQnServerIntercept* intercept);
  // The handler that accepts connections; a TQnServerIOHandlerSocket owned by
  // the server is made at switch-on when none is set.
  TQnServerIOHandler* IOHandler() const { return io_handler_; }
  virtual void SetIOHandler(TQnServerIOHandler* handler);
  // The PROXY protocol: connections from its balancers start with a header
  // naming the client, whose address then counts for everything (limits, the
  // sessions' PeerIP, the address rules of PORT and passive connections, the
  // logs); a connection from elsewhere whose first line is such a header is
  // closed (OnWarning). None (the default): off. Before switch-on.
  const TQnProxyProtocol* ProxyProtocol() const { return proxy_protocol_.get(); }
  void SetProxyProtocol(std::unique_ptr<TQnProxyProtocol> protocol) {
    proxy_protocol_ = std::move(protocol);
  }
  // Asked about every client address before a session is made for it; none
  // (the default): every address is served. Not owned; it must outlive the
  // server's activity. Before switch-on.
  TQnAddressFilter* AddressFilter() const { return address_filter_; }
  void SetAddressFilter(TQnAddressFilter* filter) { address_filter_ = filter; }
  // Sent, before the close, to a client the AddressFilter refuses.
  TQnRFCReply& RefusedAddressReply() { return refused_address_reply_; }
  // Backlog of the listening sockets (15).
  int ListenQueue() const { return listen_queue_; }
  void SetListenQueue(int length) { listen_queue_ = length; }
  TQnRFCReply& MaxConnectionReply() { return max_connection_reply_; }
  void SetMaxConnectionReply(const TQnRFCReply& reply) { max_connection_reply_ = reply; }
  // Most sessions at a time; 0 or less: no limit.
  int MaxConnections() const { return max_connections_; }
  void SetMaxConnections(int count) { max_connections_ = count; }
  // Most sessions at a time from one client address; 0 or less: no limit. A
  // client beyond it gets MaxConnectionReply and the close.
  int MaxConnectionsPerIP() const { return max_connections_per_ip_; }
  void SetMaxConnectionsPerIP(int count) { max_connections_per_ip_ = count; }
  // Sent to a client that connects while the process has no descriptor left:
  // the connection is accepted on a descriptor held in reserve, gets this reply
  // (nothing when it has neither code nor text) and is closed at once.
  TQnRFCReply& ResourceLimitReply() { return resource_limit_reply_; }
  // How long a session may go without a complete command line, in ms; a line
  // that arrives a byte at a time counts only once it is whole. 0 or less: no
  // limit. Then the session gets IdleTimeoutReply and its connection is closed;
  // while SessionBusy it is kept, and the whole time starts again once the
  // work is done. A reply of which the client takes in nothing for as long
  // fails, and the session ends.
  int IdleTimeout() const { return idle_timeout_; }
  void SetIdleTimeout(int milliseconds) { idle_timeout_ = milliseconds; }
  TQnRFCReply& IdleTimeoutReply() { return idle_timeout_reply_; }
  // Sent before the close to a session whose Deadline has passed.
  TQnRFCReply& DeadlineReply() { return deadline_reply_; }
  // Reply code for a command error when its handler has none; 0 or less: none.
  int ReplyExceptionCode() const { return reply_exception_code_; }
  void SetReplyExceptionCode(int code) { reply_exception_code_ = code; }
  // Texts by code for replies that have none.
  TQnRFCReplies& ReplyTexts() { return reply_texts_; }
  TQnRFCReply& ReplyUnknownCommand() { return reply_unknown_command_; }
  void SetReplyUnknownCommand(const TQnRFCReply& reply) { reply_unknown_command_ = reply; }
  // Whether the listening sockets get the address-reuse option. rsOSDependent
  // sets it on this system, which otherwise refuses to listen again on a port
  // whose earlier connections are still closing.
  TQnReuseSocket ReuseSocket() const { return reuse_socket_; }
  void SetReuseSocket(TQnReuseSocket reuse) { reuse_socket_ = reuse; }
  // How long switching off waits for the sessions, in ms (5000).
  int TerminateWaitTime() const { return terminate_wait_time_; }
  void SetTerminateWaitTime(int milliseconds) { terminate_wait_time_ = milliseconds; }
  // The thread manager; reading it when none is set makes a
  // TQnThreadMgrDefault owned by the server. The owner's thread only.
  TQnThreadMgr* ThreadMgr();
  // Frees the current manager when the server made it; a manager set here is
  // watched and forgotten (after DisconnectSessions) when it is destroyed.
  virtual void SetThreadMgr(TQnThreadMgr* mgr);

  // --- further members ----------------------------------------------------------
  const TQnSessionThreadClass& SessionThreadClass() const { return session_thread_class_; }
  void SetSessionThreadClass(TQnSessionThreadClass thread_class) {
    session_thread_class_ = std::move(thread_class);
  }
  // The running sessions.
  TQnThreadList& SessionThreads() { return session_threads_; }
  // The listener threads; exists only while the server is active.
  TQnThreadList* ListenerList() const { return listener_list_.get(); }
  bool HandlersRegistered() const { return handlers_registered_; }
  bool OwnsThreadMgr() const { return owned_thread_mgr_ != nullptr; }
  bool OwnsServerIOHandler() const { return owned_io_handler_ != nullptr; }
  // The thread manager as it is, without making one; for the sessions.
  TQnThreadMgr* CurrentThreadMgr() const { return thread_mgr_.load(); }

  // --- events -------------------------------------------------------------------
  TQnAfterCommandHandlerEvent OnAfterCommandHandler;
  TQnBeforeCommandHandlerEvent OnBeforeCommandHandler;
  TQnServerThreadEvent OnConnect;
  TQnServerThreadEvent OnExecute;
  TQnServerThreadEvent OnDisconnect;
  TQnServerThreadExceptionEvent OnException;
  TQnListenExceptionEvent OnListenException;
  TQnNoCommandHandlerEvent OnNoCommandHandler;
  TQnServerWarningEvent OnWarning;

 protected:
  // Registers the command table; empty here. Called once, at the first
  // switch-on.
  virtual void InitCommandHandlers() {}
  void Notification(TQnBaseComponent* component, TOperation operation) override;

 private:
  void Activate();
  void Deactivate();
  void OpenListener(TQnSocketHandle& binding);
  void FreeOwnedThreadMgrWhenIdle();
  // A PROXY header from a connection outside the balancers' networks: told to
  // OnWarning, and the connection closed.
  void RefuseStrayProxyHeader(TQnPeerThread* thread);
  // Reads the next command line within IdleTimeout and before the session's
  // Deadline; false when the time ran out and the session was closed.
  bool ReadLineInTime(TQnTCPServerConnection& connection, TQnPeerThread* thread,
                      std::string& line);
  // Reads the next command line while lines are held: true once one is whole
  // (or the peer closed, which the line then reports), false once the session
  // is no longer busy.
  bool ReadLineWhileHeld(TQnTCPServerConnection& connection, TQnPeerThread* thread,
                         std::string& line);
  // DispatchLine between OnBeforeCommandHandler and OnAfterCommandHandler.
  void DispatchWithEvents(const std::string& line, TQnPeerThread* thread);

  bool active_ = false;
  TQnSocketHandles bindings_;
  TQnCommandHandlers command_handlers_{this};
  bool command_handlers_enabled_ = true;
  TQnRFCReply greeting_;
  TQnServerIntercept* intercept_ = nullptr;
  TQnServerIOHandler* io_handler_ = nullptr;
  std::unique_ptr<TQnServerIOHandler> owned_io_handler_;
  int listen_queue_ = 15;
  std::unique_ptr<TQnProxyProtocol> proxy_protocol_;
  TQnAddressFilter* address_filter_ = nullptr;
  TQnRFCReply refused_address_reply_;
  TQnRFCReply max_connection_reply_;
  // The limits and the idle time may change while sessions read them (a
  // reload).
  std::atomic<int> max_connections_{0};
  std::atomic<int> max_connections_per_ip_{0};
  TQnRFCReply resource_limit_reply_;
  std::atomic<int> idle_timeout_{0};
  TQnRFCReply idle_timeout_reply_;
  TQnRFCReply deadline_reply_;
  int reply_exception_code_ = 0;
  TQnRFCReplies reply_texts_;
  TQnRFCReply reply_unknown_command_;
  TQnReuseSocket reuse_socket_ = rsOSDependent;
  int terminate_wait_time_ = 5000;
  // Written on the owner's thread, read by sessions as they end.
  std::atomic<TQnThreadMgr*> thread_mgr_{nullptr};
  std::unique_ptr<TQnThreadMgr> owned_thread_mgr_;
  TQnSessionThreadClass session_thread_class_;
  TQnThreadList session_threads_;
  std::unique_ptr<TQnThreadList> listener_list_;
  bool handlers_registered_ = false;
  std::mutex pause_mutex_;
  std::condition_variable pause_cv_;  // signalled when disconnecting_ is set
  bool disconnecting_ = false;        // guarded by pause_mutex_
};

#endif  // QNT_SERVER_TCP_SERVER_H_
