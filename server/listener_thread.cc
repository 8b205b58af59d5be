#include "server/listener_thread.h"

#include <chrono>
#include <memory>

#include "net/io_handler.h"
#include "net/io_handler_socket.h"
#include "platform/exceptions.h"
#include "server/peer_thread.h"
#include "server/tcp_server.h"
#include "server/tcp_server_connection.h"
#include "stack/stack.h"

namespace {
// The pause after a failed accept step: a failure that lasts (a full descriptor
// table leaves the connection pending) would otherwise repeat at once, forever.
constexpr auto kPauseAfterError = std::chrono::milliseconds(100);
}  // namespace

TQnListenerThread::TQnListenerThread(TQnTCPServer& server, TQnSocketHandle& binding)
    : server_(server), binding_(binding) {}

TQnListenerThread::~TQnListenerThread() { StopForDestruction(); }

void TQnListenerThread::EndThread() {
  TQnThread::EndThread();
  // Taken so that a pause that has just looked at the flags is already waiting.
  { std::lock_guard<std::mutex> lock(pause_mutex_); }
  pause_cv_.notify_all();
}

void TQnListenerThread::PauseAfterError() {
  std::unique_lock<std::mutex> lock(pause_mutex_);
  // Only the lock-free flags here: IsHalted takes StateLock, which EndThread may
  // hold (through Halt) while it takes pause_mutex_.
  pause_cv_.wait_for(lock, kPauseAfterError, [this] { return Terminated() || Halted(); });
}

void TQnListenerThread::LoopStep() {
  // Taken again as soon as a descriptor is free, when a refusal could not.
  if (!spare_.Held()) spare_.Restore();
  TQnThreadMgr* mgr = server_.CurrentThreadMgr();
  std::unique_ptr<TQnTCPServerConnection> connection;
  TQnPeerThread* session = nullptr;
  try {
    for (;;) {
      connection = std::make_unique<TQnTCPServerConnection>(&server_);
      std::unique_ptr<TQnIOHandler> handler =
          server_.IOHandler()->AcceptPeer(binding_.SocketHandle(), this);
      if (!handler) {
        connection.reset();
        Halt();
        return;
      }
      connection->SetIOHandler(handler.get());
      connection->SetOwnsIOHandler(true);
      handler.release();  // the connection owns it now
      std::string peer_ip;
      if (TQnIOHandlerSocket* socket = connection->SocketHandler()) {
        peer_ip = socket->SocketBinding()->RemoteIP();
      }
      // Before any thread is taken: a flood from a refused address costs the
      // server an accept and a close each, nothing more.
      if (!server_.AdmitsAddress(peer_ip)) {
        RefuseAtOnce(*connection, server_.RefusedAddressReply());
        connection.reset();
        continue;
      }
      // The class is the server's session class, so the thread is a session.
      session = static_cast<TQnPeerThread*>(mgr->AcquireThread());
      session->SetPeerIP(peer_ip);
      session->SetPeerConnection(std::move(connection));

      if (!server_.AdmitSession(session)) {
        mgr->LiveThreads().Remove(session);
        server_.HandleConnectionLimit(peer_ip);
        connection = session->TakePeerConnection();
        connection->SendReply(server_.MaxConnectionReply());
        connection->CloseConnection();
        FreeThread(session);  // never launched: it runs no cycle
        session = nullptr;
        connection.reset();
        continue;
      }
      session->Launch();
      return;
    }
  } catch (const std::exception& error) {
    if (session != nullptr) {
      server_.SessionThreads().Remove(session);
      mgr->LiveThreads().Remove(session);
      FreeThread(session);
    }
    connection.reset();
    server_.HandleListenException(this, error);
    const auto* socket_error = dynamic_cast<const EQnSocketError*>(&error);
    if (socket_error != nullptr &&
        socket_error->ErrorNumber() == kSocketErrorTooManyOpenFiles &&
        RefuseForLackOfDescriptors()) {
      return;
    }
    PauseAfterError();
  }
}

void TQnListenerThread::RefuseAtOnce(TQnTCPServerConnection& connection,
                                     const TQnRFCReply& reply) {
  try {
    connection.SendReply(reply);
  } catch (const std::exception&) {
    // The client left already (a flood resets its connections): no reason
    // to pause the listener as after a failed accept.
  }
  connection.CloseConnection();
}

bool TQnListenerThread::RefuseForLackOfDescriptors() {
  if (!spare_.Release()) return false;
  bool refused = false;
  try {
    std::unique_ptr<TQnIOHandler> handler =
        server_.IOHandler()->AcceptPeer(binding_.SocketHandle(), this);
    if (handler) {
      TQnTCPServerConnection connection(&server_);
      connection.SetIOHandler(handler.get());
      connection.SetOwnsIOHandler(true);
      handler.release();  // the connection owns it now
      try {
        connection.SendReply(server_.ResourceLimitReply());
      } catch (const std::exception&) {
        // The client left already; it is closed all the same.
      }
      connection.CloseConnection();
      refused = true;
    }
  } catch (const std::exception&) {
    // Still no descriptor (another thread took the one set free): the caller
    // pauses as after any failed accept.
  }
  spare_.Restore();
  return refused;
}

void TQnListenerThread::AfterLoop() { binding_.ReleaseSocket(); }
