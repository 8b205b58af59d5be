#include "server/peer_thread.h"

#include <utility>

#include "net/io_handler.h"
#include "net/server_intercept.h"
#include "platform/exceptions.h"
#include "server/tcp_server.h"
#include "stack/stack.h"

TQnPeerThread::TQnPeerThread() : TQnThread(kSessionStackSize) {}

TQnPeerThread::~TQnPeerThread() { StopForDestruction(); }

void TQnPeerThread::SetPeerConnection(std::unique_ptr<TQnTCPServerConnection> connection) {
  connection_ = std::move(connection);
}

std::unique_ptr<TQnTCPServerConnection> TQnPeerThread::TakePeerConnection() {
  return std::move(connection_);
}

void TQnPeerThread::HoldLine(std::string_view line) {
  held_lines_.append(line);
  held_lines_.push_back('\n');
}

std::string TQnPeerThread::TakeHeldLine() {
  const size_t end = held_lines_.find('\n', held_start_);
  std::string line = held_lines_.substr(held_start_, end - held_start_);
  held_start_ = end + 1;
  if (held_start_ == held_lines_.size()) {
    DiscardHeldLines();
  } else if (held_start_ > held_lines_.size() / 2) {
    // A queue that never empties (a held transfer command behind each
    // transfer) would otherwise keep every line it ever held.
    held_lines_.erase(0, held_start_);
    held_start_ = 0;
  }
  return line;
}

void TQnPeerThread::DiscardHeldLines() {
  held_lines_.clear();
  held_start_ = 0;
}

TWakeSignal& TQnPeerThread::BusyEnded() {
  // Only sessions that ever get busy pay a descriptor for it.
  if (!busy_ended_) busy_ended_ = std::make_unique<TWakeSignal>();
  return *busy_ended_;
}

void TQnPeerThread::BeforeLoop() {
  TQnTCPServerConnection* connection = connection_.get();
  try {
    if (connection == nullptr || connection->IOHandler() == nullptr) {
      throw EQnTCPServerError("");
    }
    connection->IOHandler()->FinishAccept();
  } catch (...) {
    SetFreeOnTerminate(true);
    throw;
  }
  TQnTCPServer* server = connection->Server();
  if (!server->AcceptProxyHeader(this)) {
    connection->CloseConnection();
    Halt();
    return;
  }
  if (TQnServerIntercept* intercept = server->Intercept()) {
    connection->SetIntercept(intercept->InterceptFor(connection));
  }
  server->HandleConnect(this);
  if (!connection->IsConnected()) Halt();
}

void TQnPeerThread::LoopStep() {
  TQnTCPServerConnection* connection = connection_.get();
  TQnTCPServer* server = connection->Server();
  try {
    if (!server->HandleExecute(this)) throw EQnNoExecuteSpecified("No execute handler found.");
  } catch (const EQnSocketError& error) {
    server->HandleSessionException(this, error);
    // Aborted and reset mean the peer is gone, so closing here lets the check below halt the
    // session; after other socket errors a connection still up gets another pass.
    if (error.ErrorNumber() == kSocketErrorConnectionAborted ||
        error.ErrorNumber() == kSocketErrorConnectionReset) {
      connection->CloseConnection();
    }
  } catch (const EQnClosedSocket& error) {
    server->HandleSessionException(this, error);
  } catch (const EQnConnClosedGracefully& error) {
    server->HandleSessionException(this, error);
  } catch (const std::exception& error) {
    server->HandleSessionException(this, error);
    throw;
  }
  if (!connection->IsConnected()) Halt();
}

// Dereferences connection_ unchecked, so it has to run while the session still holds its
// connection.
void TQnPeerThread::AfterLoop() { connection_->Server()->HandleDisconnect(this); }

void TQnPeerThread::ReleaseResources() {
  TQnThread::ReleaseResources();
  if (!connection_) return;
  // Kept in a local because Server() returns null once connection_ has been moved out, yet the
  // list is needed after that.
  TQnTCPServer* server = connection_->Server();
  // Given back before the session leaves SessionThreads: once that list is
  // empty the server may free a thread manager it made.
  if (TQnThreadMgr* mgr = server->CurrentThreadMgr()) {
    mgr->GiveBackThread(this);
  } else {
    SetFreeOnTerminate(true);
    EndThread();
  }
  // Filled under the lock but destroyed after its release, so freeing the connection does not hold
  // up others using the list.
  std::unique_ptr<TQnTCPServerConnection> connection;
  {
    // DisconnectSessions reads PeerConnection under this lock.
    TQnThreadList::Locked locked = server->SessionThreads().LockList();
    connection = std::move(connection_);
  }
  connection.reset();
  // The last use of the server: it may be switched off and freed from here on.
  server->SessionThreads().Remove(this);
}
