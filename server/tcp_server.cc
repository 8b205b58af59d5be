#include "server/tcp_server.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "net/io_handler_socket.h"
#include "net/proxy_header.h"
#include "platform/exceptions.h"
#include "platform/native_thread.h"
#include "platform/text.h"
#include "server/listener_thread.h"
#include "server/server_io_handler_socket.h"
#include "server/thread_mgr_default.h"
#include "stack/stack.h"

TQnTCPServer::TQnTCPServer() : session_thread_class_(SessionThreadClassOf<TQnPeerThread>()) {}

TQnTCPServer::~TQnTCPServer() {
  try {
    SetActive(false);
  } catch (const std::exception&) {
    // The sessions' sockets are closed; they use the server until they are gone.
    session_threads_.WaitUntilFewerThan(1);
    FreeOwnedThreadMgrWhenIdle();
    active_ = false;
  }
}

void TQnTCPServer::SetActive(bool active) {
  if (active == active_) return;
  if (active) {
    Activate();
  } else {
    Deactivate();
  }
}

void TQnTCPServer::Activate() {
  // Done once per server object, so switching off and on again does not register the same commands
  // twice.
  if (!handlers_registered_) {
    handlers_registered_ = true;
    InitCommandHandlers();
  }
  if (bindings_.Count() == 0) bindings_.AddBinding();
  // Captured by value, so a later change of session_thread_class_ takes effect at the next
  // activation.
  TQnSessionThreadClass session_class = session_thread_class_;
  ThreadMgr()->SetManagedThreadClass(
      [session_class] { return std::unique_ptr<TQnThread>(session_class()); });
  if (io_handler_ == nullptr) {
    owned_io_handler_ = std::make_unique<TQnServerIOHandlerSocket>();
    io_handler_ = owned_io_handler_.get();
  }
  // Completed once here, before any session reads it.
  reply_texts_.FillText(greeting_);
  {
    std::lock_guard<std::mutex> lock(pause_mutex_);
    disconnecting_ = false;
  }

  listener_list_ = std::make_unique<TQnThreadList>();
  try {
    io_handler_->PrepareListening();
    for (const auto& binding : bindings_) OpenListener(*binding);
  } catch (...) {
    // If the second of three bindings fails to bind, the first already has a running listener and
    // the second an open socket: StopListeners ends the one, the loop releases the other, and
    // active_ stays false.
    StopListeners();
    for (const auto& binding : bindings_) binding->ReleaseSocket();
    throw;
  }
  active_ = true;
}

void TQnTCPServer::OpenListener(TQnSocketHandle& binding) {
  binding.OpenSocket(kSocketTypeStream, kProtocolDefault,
                     TQnStack::AddressFamilyOf(binding.IP()));
  if (reuse_socket_ != rsFalse) {
    int32_t one = 1;
    binding.SetOption(kLevelSocket, kOptionReuseAddress, &one, sizeof(one));
  }
  try {
    binding.BindLocal();
  } catch (const EQnCouldNotBindSocket& error) {
    // With more than one listener, only the address tells the operator which.
    throw EQnCouldNotBindSocket(StrFormat("%s (address %s, port %d)", error.what(),
                                          binding.IP().c_str(), binding.Port()));
  }
  binding.StartListen(listen_queue_);
  auto* listener = new TQnListenerThread(*this, binding);
  listener_list_->Add(listener);
  listener->Launch();
}

void TQnTCPServer::Deactivate() {
  StopListeners();
  try {
    DisconnectSessions();
  } catch (...) {
    FreeOwnedThreadMgrWhenIdle();
    throw;
  }
  // The sessions have left the list but may still be ending on their threads;
  // nothing of theirs may outlive the switch-off.
  AwaitDetachedThreads();
  FreeOwnedThreadMgrWhenIdle();
  active_ = false;
}

void TQnTCPServer::StopListeners() {
  if (!listener_list_) return;
  {
    TQnThreadList::Locked locked = listener_list_->LockList();
    for (TQnThread* thread : locked.Items()) {
      auto* listener = static_cast<TQnListenerThread*>(thread);
      // Ended before its socket is released: AcceptPeer then wakes from its wait, finds the thread
      // halted and returns none, rather than going on to accept.
      listener->EndThread();
      listener->ListenBinding().ReleaseSocket();  // wakes a pending accept
      FreeThread(listener);
    }
    locked.Items().clear();
  }
  listener_list_.reset();
}

void TQnTCPServer::DisconnectSessions() {
  {
    std::lock_guard<std::mutex> lock(pause_mutex_);
    // Set under the mutex so that a SessionPause between its check and its wait cannot miss the
    // notification.
    disconnecting_ = true;
  }
  pause_cv_.notify_all();
  {
    TQnThreadList::Locked locked = session_threads_.LockList();
    for (TQnThread* thread : locked.Items()) {
      // A session lets go of its connection under this lock.
      if (TQnTCPServerConnection* connection =
              static_cast<TQnPeerThread*>(thread)->PeerConnection()) {
        connection->DropSocket();
      }
    }
  }
  // The list lock is released by now, since sessions need it to leave the list. A negative
  // terminate_wait_time_ counts as 0, which leaves no time to wait.
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(std::max(0, terminate_wait_time_));
  if (!session_threads_.WaitUntilFewerThan(1, deadline)) {
    throw EQnTerminateThreadTimeout("Terminate Thread Timeout");
  }
}

void TQnTCPServer::FreeOwnedThreadMgrWhenIdle() {
  // An empty list means the sessions have already given themselves back, because ReleaseResources
  // does so before leaving it. While sessions remain, the manager is kept for them.
  if (owned_thread_mgr_ && session_threads_.HasFewerThan(1)) {
    thread_mgr_ = nullptr;
    owned_thread_mgr_.reset();
  }
}

void TQnTCPServer::HandleConnect(TQnPeerThread* thread) {
  TQnTCPServerConnection* connection = thread->PeerConnection();
  if (idle_timeout_ > 0 && connection->SocketHandler() != nullptr) {
    // A client that takes in none of a reply is as idle as one that sends no
    // command, and its session would otherwise wait on that write for good.
    const int32_t limit = idle_timeout_;
    connection->SocketHandler()->SocketBinding()->SetOption(kLevelSocket, kOptionSendTimeout,
                                                            &limit, sizeof(limit));
  }
  connection->SendReply(greeting_);
  if (OnConnect) OnConnect(thread);
}

void TQnTCPServer::HandleDisconnect(TQnPeerThread* thread) {
  if (OnDisconnect) OnDisconnect(thread);
}

bool TQnTCPServer::HandleExecute(TQnPeerThread* thread) {
  if (!command_handlers_enabled_ || command_handlers_.Count() == 0) {
    if (!OnExecute) return false;
    OnExecute(thread);
    return true;
  }
  TQnTCPServerConnection* connection = thread->PeerConnection();
  if (!connection->IsConnected()) return true;
  std::string line;
  if (thread->HoldsLines()) {
    if (!ReadLineWhileHeld(*connection, thread, line)) {
      DispatchWithEvents(thread->TakeHeldLine(), thread);
      return true;
    }
    if (line.empty()) return true;
    // Checked again: a transfer that ended meanwhile leaves the line to run
    // after the held ones, in the order the client sent them.
    if (!SessionBusy(thread) || !OvertakesHeldLines(line, thread)) {
      const int max_length = connection->MaxLineLength();
      if (max_length > 0 &&
          thread->HeldSize() + line.size() + 1 > static_cast<size_t>(max_length)) {
        throw EQnReadLnMaxLineLengthExceeded("Max line length exceeded.");
      }
      thread->HoldLine(line);
      return true;
    }
  } else if (idle_timeout_ > 0 ||
             thread->Deadline() != std::chrono::steady_clock::time_point::max()) {
    if (!ReadLineInTime(*connection, thread, line)) return true;
  } else {
    line = connection->ReadLine();
  }
  if (line.empty()) return true;
  if (proxy_protocol_ && IsProxyHeaderLine(line)) {
    RefuseStrayProxyHeader(thread);
    return true;
  }
  // Held before its events: they fire once, around the run.
  if (SessionBusy(thread) && WaitsWhileBusy(line, thread)) {
    thread->HoldLine(line);
    return true;
  }
  DispatchWithEvents(line, thread);
  return true;
}

void TQnTCPServer::DispatchWithEvents(const std::string& line, TQnPeerThread* thread) {
  if (OnBeforeCommandHandler) OnBeforeCommandHandler(this, line, thread);
  try {
    DispatchLine(line, thread);
  } catch (...) {
    if (OnAfterCommandHandler) OnAfterCommandHandler(this, thread);
    throw;
  }
  if (OnAfterCommandHandler) OnAfterCommandHandler(this, thread);
}

namespace {

// Whether ReadLine can answer without waiting: a whole line is buffered, or
// more than the line limit is (ReadLine then raises).
bool LineReady(TQnTCPServerConnection& connection) {
  TQnManagedBuffer& input = connection.PendingInput();
  const int64_t buffered = input.Size();
  const int max_length = connection.MaxLineLength();
  return (buffered > 0 &&
          std::memchr(input.UnreadStart(), '\n', static_cast<size_t>(buffered)) != nullptr) ||
         (max_length > 0 && buffered > max_length);
}

}  // namespace

bool TQnTCPServer::ReadLineWhileHeld(TQnTCPServerConnection& connection, TQnPeerThread* thread,
                                     std::string& line) {
  TWakeSignal& busy_ended = thread->BusyEnded();
  for (;;) {
    // Lowered before the look: an end that comes after it ends the wait below.
    busy_ended.Clear();
    // The held lines go first: lines that came meanwhile wait in the buffer.
    if (!SessionBusy(thread)) return false;
    // A held line is no longer in the buffer, so a whole line here is a new
    // one: the wait never turns on the same bytes twice.
    if (LineReady(connection)) {
      line = connection.ReadLine();
      return true;
    }
    // 0: the peer closed; ReadLine then reports the close as it always does.
    if (connection.FillInputBufferOrWake(busy_ended) == 0) {
      line = connection.ReadLine();
      return true;
    }
  }
}

bool TQnTCPServer::ReadLineInTime(TQnTCPServerConnection& connection, TQnPeerThread* thread,
                                  std::string& line) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point session_deadline = thread->Deadline();
  // Without IdleTimeout only the session's deadline bounds the wait.
  const int idle_timeout = idle_timeout_.load();
  const Clock::duration limit = idle_timeout > 0 ? std::chrono::milliseconds(idle_timeout)
                                                : Clock::duration::max();
  // While the session is busy its end is looked for this often, so that the
  // client has the whole time again once the work is done.
  const Clock::duration busy_check =
      std::min<Clock::duration>(limit, std::chrono::milliseconds(250));
  const auto idle_deadline = [&limit, &session_deadline] {
    const Clock::time_point now = Clock::now();
    return limit >= session_deadline - now ? session_deadline : now + limit;
  };
  Clock::time_point deadline = idle_deadline();
  bool was_busy = false;
  for (;;) {
    // Before any line, so that a client whose lines come quickly is held to
    // the deadline as well.
    if (Clock::now() >= session_deadline) {
      connection.SendReply(deadline_reply_);
      connection.CloseConnection();
      return false;
    }
    // The time counts until the line is whole: each byte that arrives brings
    // it no closer to the end.
    if (LineReady(connection)) {
      line = connection.ReadLine();
      return true;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      if (deadline >= session_deadline) continue;  // the check above closes it
      if (SessionBusy(thread)) {
        was_busy = true;
        deadline = std::min(Clock::now() + busy_check, session_deadline);
        continue;
      }
      if (std::exchange(was_busy, false)) {
        deadline = idle_deadline();
        continue;
      }
      connection.SendReply(idle_timeout_reply_);
      connection.CloseConnection();
      return false;
    }
    // 0: the peer closed; ReadLine then reports the close as it always does.
    const int wait = static_cast<int>(std::min<int64_t>(left, std::numeric_limits<int>::max()));
    if (connection.FillInputBuffer(true, wait, false) == 0) {
      line = connection.ReadLine();
      return true;
    }
  }
}

// Asked by ReadLineInTime at each expiry; false lets the idle close go ahead.
bool TQnTCPServer::SessionBusy(TQnPeerThread*) { return false; }

bool TQnTCPServer::OvertakesHeldLines(const std::string&, TQnPeerThread*) { return false; }

bool TQnTCPServer::WaitsWhileBusy(const std::string&, TQnPeerThread*) { return false; }

TQnCommandHandler* TQnTCPServer::HandlerFor(const std::string& line) {
  for (int i = 0; i < command_handlers_.Count(); ++i) {
    TQnCommandHandler& handler = command_handlers_.At(i);
    if (handler.Enabled() && handler.Takes(line)) return &handler;
  }
  return nullptr;
}

bool TQnTCPServer::SessionPause(std::chrono::milliseconds duration) {
  std::unique_lock<std::mutex> lock(pause_mutex_);
  // True when the whole duration passed, false when DisconnectSessions cut it short or had already
  // set the flag, which Activate clears.
  return !pause_cv_.wait_for(lock, duration, [this] { return disconnecting_; });
}

bool TQnTCPServer::AdmitsAddress(const std::string& address) {
  if (address_filter_ == nullptr) return true;
  // A balancer's own address says nothing of its clients.
  if (proxy_protocol_ && proxy_protocol_->FromBalancer(address)) return true;
  return address_filter_->Admits(address);
}

void TQnTCPServer::HandleConnectionLimit(const std::string&) {}

bool TQnTCPServer::AdmitSession(TQnPeerThread* session) {
  if (max_connections_ <= 0 && max_connections_per_ip_ <= 0) {
    session_threads_.Add(session);
    return true;
  }
  TQnThreadList::Locked locked = session_threads_.LockList();
  std::vector<TQnThread*>& sessions = locked.Items();
  if (max_connections_ > 0 && sessions.size() >= static_cast<size_t>(max_connections_)) {
    return false;
  }
  // A balancer's connection counts for its client, once its header names him.
  if (max_connections_per_ip_ > 0 &&
      !(proxy_protocol_ && proxy_protocol_->FromBalancer(session->PeerIP()))) {
    const std::string& ip = session->PeerIP();
    const auto same_client = std::count_if(sessions.begin(), sessions.end(), [&ip](TQnThread* t) {
      return static_cast<TQnPeerThread*>(t)->PeerIP() == ip;
    });
    if (same_client >= max_connections_per_ip_) return false;
  }
  sessions.push_back(session);
  return true;
}

void TQnTCPServer::DispatchLine(const std::string& line, TQnPeerThread* thread) {
  int count = command_handlers_.Count();
  for (int i = 0; i < count; ++i) {
    TQnCommandHandler& handler = command_handlers_.At(i);
    if (handler.Enabled() && handler.TryHandle(line, *thread)) return;
    if (i == command_handlers_.Count() - 1) HandleNoCommand(line, thread);
  }
}

void TQnTCPServer::HandleNoCommand(const std::string& line, TQnPeerThread* thread) {
  if (OnNoCommandHandler) {
    OnNoCommandHandler(this, line, thread);
  } else if (reply_unknown_command_.HasContent()) {
    thread->PeerConnection()->SendReply(reply_unknown_command_);
  } else {
    // Thrown inside HandleExecute's try, so OnAfterCommandHandler still runs before the error
    // reaches LoopStep.
    throw EQnTCPServerError("No command handler found.");
  }
}

void TQnTCPServer::HandleSessionException(TQnPeerThread* thread, const std::exception& error) {
  if (OnException) OnException(thread, error);
}

void TQnTCPServer::HandleListenException(TQnListenerThread* listener, const std::exception& error) {
  if (OnListenException) OnListenException(listener, error);
}

bool TQnTCPServer::HasFewerThan(const TQnThreadList* list, size_t n) {
  return list == nullptr || list->HasFewerThan(n);
}

TQnThreadMgr* TQnTCPServer::ThreadMgr() {
  if (thread_mgr_.load() == nullptr) {
    owned_thread_mgr_ = std::make_unique<TQnThreadMgrDefault>();
    thread_mgr_ = owned_thread_mgr_.get();
  }
  return thread_mgr_.load();
}

void TQnTCPServer::SetThreadMgr(TQnThreadMgr* mgr) {
  TQnThreadMgr* current = thread_mgr_.load();
  if (mgr == current) return;
  // A manager made by ThreadMgr was never registered for free notification, so it is just freed;
  // one set from outside is unregistered and left to its owner.
  if (owned_thread_mgr_) {
    owned_thread_mgr_.reset();
  } else if (current != nullptr) {
    RemoveFreeNotification(current);
  }
  thread_mgr_ = mgr;
  if (mgr != nullptr) FreeNotification(mgr);
}

void TQnTCPServer::SetIOHandler(TQnServerIOHandler* handler) {
  if (handler == io_handler_) return;
  if (owned_io_handler_) {
    owned_io_handler_.reset();
  } else if (io_handler_ != nullptr) {
    RemoveFreeNotification(io_handler_);
  }
  io_handler_ = handler;
  if (handler != nullptr) FreeNotification(handler);
}

void TQnTCPServer::SetIntercept(TQnServerIntercept* intercept) {
  if (intercept == intercept_) return;
  if (intercept_ != nullptr) RemoveFreeNotification(intercept_);
  intercept_ = intercept;
  if (intercept != nullptr) FreeNotification(intercept);
}

void TQnTCPServer::Notification(TQnBaseComponent* component, TOperation operation) {
  TQnComponent::Notification(component, operation);
  if (operation != TOperation::opRemove) return;
  if (component == thread_mgr_.load()) {
    // Forgotten first: the manager is half destroyed, so sessions that end
    // during the wait must no longer give themselves back to it.
    thread_mgr_ = nullptr;
    try {
      DisconnectSessions();
    } catch (const std::exception&) {
      // Called while the manager is being destroyed; nothing may escape.
    }
  }
  // A null intercept_ leaves new connections without one, and a null io_handler_ makes the next
  // Activate create a socket handler.
  if (component == intercept_) intercept_ = nullptr;
  if (component == io_handler_) io_handler_ = nullptr;
}
