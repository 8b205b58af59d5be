// What the operator does to sessions from another thread (the window, the
// metrics listener): kick, ban, trace, and the reports of failed data
// connections.
#include "ftp/ftp_server.h"

#include "net/tcp_connection.h"
#include "platform/text.h"
#include "server/thread_list.h"

bool TQnFTPServer::WithSession(uint64_t id,
                               const std::function<void(TQnFTPServerThread&)>& action) {
  TQnThreadList::Locked locked = SessionThreads().LockList();
  for (TQnThread* thread : locked.Items()) {
    auto* session = static_cast<TQnFTPServerThread*>(thread);
    // The connection is let go of under this lock, so it is there for `action`.
    if (session->Context().Id() != id || session->PeerConnection() == nullptr) continue;
    action(*session);
    return true;
  }
  return false;
}

bool TQnFTPServer::WithSnapshotOf(uint64_t id, TQnSessionSnapshot& snapshot) {
  return WithSession(id, [&snapshot](TQnFTPServerThread& session) {
    snapshot = session.Context().Snapshot();
    snapshot.client_address = session.PeerIP();
  });
}

bool TQnFTPServer::KickSession(uint64_t id) {
  return WithSession(id, [](TQnFTPServerThread& session) {
    session.context_.Kick();
    // The session thread waits in a read of its next command (also while it
    // transfers); this ends that read, and the thread then ends the session.
    session.PeerConnection()->ShutdownReceive();
  });
}

int TQnFTPServer::KickAddress(const std::string& address) {
  int kicked = 0;
  TQnThreadList::Locked locked = SessionThreads().LockList();
  for (TQnThread* thread : locked.Items()) {
    auto* session = static_cast<TQnFTPServerThread*>(thread);
    if (session->PeerIP() != address || session->PeerConnection() == nullptr) continue;
    session->context_.Kick();
    session->PeerConnection()->ShutdownReceive();
    ++kicked;
  }
  return kicked;
}

std::optional<TQnBanNotice> TQnFTPServer::BanAddress(const std::string& address,
                                                     std::string reason,
                                                     std::chrono::seconds duration, int& kicked) {
  // Banned first: a client that connects again as it is kicked is refused.
  std::optional<TQnBanNotice> ban = login_failure_memory_.Ban(
      address, std::move(reason), duration, TQnLoginFailureMemory::Clock::now());
  kicked = KickAddress(address);
  return ban;
}

bool TQnFTPServer::HandleExecute(TQnPeerThread* thread) {
  auto& session = *static_cast<TQnFTPServerThread*>(thread);
  const auto ending = [&session] {
    return session.context_.Kicked() || session.context_.Revoked();
  };
  if (!ending()) {
    try {
      const bool handled = TQnTCPServer::HandleExecute(thread);
      // A read that the kick ended may also come back empty, as at a close.
      if (!ending()) return handled;
    } catch (...) {
      // Whatever broke off the read is the kick's doing.
      if (!ending()) throw;
    }
  }
  EndKickedSession(session);
  return true;
}

void TQnFTPServer::EndKickedSession(TQnFTPServerThread& session) {
  TQnTCPConnection& connection = *session.PeerConnection();
  // The operator's kick cuts a running transfer (its 426 goes first); a reload
  // that took the account away lets it finish (its outcome goes first).
  if (session.context_.Kicked()) {
    session.AbortTransfer();
  } else {
    session.FinishTransfer();
  }
  try {
    TQnRFCReply reply;
    if (session.context_.Kicked()) {
      reply.SetCodeAndText(421, "Disconnected by the operator, closing control connection.");
    } else {
      reply.SetCodeAndText(421, "Account no longer available, closing control connection.");
    }
    connection.SendReply(reply);
  } catch (const std::exception&) {
    // A client that reads nothing more is closed all the same.
  }
  connection.CloseConnection();
}

bool TQnFTPServer::StartTrace(uint64_t id, std::shared_ptr<TQnLineObserver> observer) {
  return WithSession(id, [&observer](TQnFTPServerThread& session) {
    session.PeerConnection()->SetLineObserver(std::move(observer));
  });
}

bool TQnFTPServer::StopTrace(uint64_t id) {
  std::shared_ptr<TQnLineObserver> trace;
  WithSession(id, [&trace](TQnFTPServerThread& session) {
    trace = session.PeerConnection()->LineObserver();
    session.PeerConnection()->SetLineObserver(nullptr);
  });
  if (trace == nullptr) return false;
  trace->SessionEnded();
  return true;
}

void TQnFTPServer::WatchDataFailures(TQnFTPServerThread& session) {
  // Copied now: the channel's thread that reports touches nothing of the
  // session.
  const std::string user = session.context_.Shown();
  const std::string client = session.PeerIP();
  const std::string told = session.passive_told_;
  session.DataChannel()->SetFailureHandler(
      [this, user, client, told](const TQnDataFailure& failure) {
        counters_.data_failures[static_cast<int>(failure.cause)].fetch_add(1);
        if (OnDataConnectionFailed) {
          OnDataConnectionFailed(failure.cause, DataFailureSentence(failure, user, client, told));
        }
      });
}
