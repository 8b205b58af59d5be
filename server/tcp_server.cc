#include "server/tcp_server.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "platform/exceptions.h"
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
  if (!handlers_registered_) {
    handlers_registered_ = true;
    InitCommandHandlers();
  }
  if (bindings_.Count() == 0) bindings_.AddBinding();
  TQnSessionThreadClass session_class = session_thread_class_;
  ThreadMgr()->SetManagedThreadClass(
      [session_class] { return std::unique_ptr<TQnThread>(session_class()); });
  if (io_handler_ == nullptr) {
    owned_io_handler_ = std::make_unique<TQnServerIOHandlerSocket>();
    io_handler_ = owned_io_handler_.get();
  }
  // Completed once here, before any session reads it.
  reply_texts_.FillText(greeting_);

  listener_list_ = std::make_unique<TQnThreadList>();
  try {
    io_handler_->PrepareListening();
    for (const auto& binding : bindings_) OpenListener(*binding);
  } catch (...) {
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
  binding.BindLocal();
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
  FreeOwnedThreadMgrWhenIdle();
  active_ = false;
}

void TQnTCPServer::StopListeners() {
  if (!listener_list_) return;
  {
    TQnThreadList::Locked locked = listener_list_->LockList();
    for (TQnThread* thread : locked.Items()) {
      auto* listener = static_cast<TQnListenerThread*>(thread);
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
    TQnThreadList::Locked locked = session_threads_.LockList();
    for (TQnThread* thread : locked.Items()) {
      // A session lets go of its connection under this lock.
      if (TQnTCPServerConnection* connection =
              static_cast<TQnPeerThread*>(thread)->PeerConnection()) {
        connection->DropSocket();
      }
    }
  }
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(std::max(0, terminate_wait_time_));
  if (!session_threads_.WaitUntilFewerThan(1, deadline)) {
    throw EQnTerminateThreadTimeout("Terminate Thread Timeout");
  }
}

void TQnTCPServer::FreeOwnedThreadMgrWhenIdle() {
  if (owned_thread_mgr_ && session_threads_.HasFewerThan(1)) {
    thread_mgr_ = nullptr;
    owned_thread_mgr_.reset();
  }
}

void TQnTCPServer::HandleConnect(TQnPeerThread* thread) {
  thread->PeerConnection()->SendReply(greeting_);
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
  std::string line = connection->ReadLine();
  if (line.empty()) return true;
  if (OnBeforeCommandHandler) OnBeforeCommandHandler(this, line, thread);
  try {
    DispatchLine(line, thread);
  } catch (...) {
    if (OnAfterCommandHandler) OnAfterCommandHandler(this, thread);
    throw;
  }
  if (OnAfterCommandHandler) OnAfterCommandHandler(this, thread);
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
  if (component == intercept_) intercept_ = nullptr;
  if (component == io_handler_) io_handler_ = nullptr;
}
