// The PROXY protocol at a session's start: the balancer's header names the
// client, whose address the session then carries.

#include <algorithm>
#include <string>
#include <vector>

#include "net/io_handler_socket.h"
#include "net/proxy_header.h"
#include "net/socket_handle.h"
#include "platform/exceptions.h"
#include "platform/text.h"
#include "server/tcp_server.h"

bool TQnTCPServer::AcceptProxyHeader(TQnPeerThread* session) {
  if (!proxy_protocol_) return true;
  TQnTCPServerConnection* connection = session->PeerConnection();
  TQnIOHandlerSocket* socket = connection->SocketHandler();
  if (socket == nullptr) return true;
  TQnSocketHandle& binding = *socket->SocketBinding();
  // Copied by value, since a successful TakeHeader replaces the binding's remote address with the
  // client's, while the warning must name the balancer.
  const std::string balancer = binding.RemoteIP();
  if (!proxy_protocol_->FromBalancer(balancer)) return true;
  try {
    proxy_protocol_->TakeHeader(binding);
  } catch (const EQnProxyHeaderError& error) {
    if (OnWarning) {
      OnWarning(StrFormat("Connection from balancer %s closed: %s", balancer.c_str(),
                          error.what()));
    }
    return false;
  } catch (const EQnException&) {
    return false;  // the connection itself failed or was dropped (switch-off)
  }
  const std::string& client = binding.RemoteIP();
  bool admitted = true;
  {
    // Counting and SetPeerIP share one lock; otherwise two sessions of one client could both see
    // the last free place and take it.
    TQnThreadList::Locked locked = session_threads_.LockList();
    if (max_connections_per_ip_ > 0) {
      const std::vector<TQnThread*>& sessions = locked.Items();
      const auto same_client =
          std::count_if(sessions.begin(), sessions.end(), [session, &client](TQnThread* t) {
            // Leaves out the session itself, so the test below compares only the others: with a
            // limit of 2, one other session admits this one and two refuse it.
            return t != session && static_cast<TQnPeerThread*>(t)->PeerIP() == client;
          });
      admitted = same_client < max_connections_per_ip_;
    }
    // A refused session keeps its earlier PeerIP and so takes no place in the client's count.
    if (admitted) session->SetPeerIP(client);
  }
  // Sent after the lock is released, so that a slow client does not hold up SessionThreads.
  if (!admitted) connection->SendReply(max_connection_reply_);
  return admitted;
}

void TQnTCPServer::RefuseStrayProxyHeader(TQnPeerThread* thread) {
  if (OnWarning) {
    OnWarning(StrFormat("PROXY header from %s, which is no balancer: connection closed",
                        thread->PeerIP().c_str()));
  }
  // The peer gets no reply; only OnWarning, when assigned, tells why.
  thread->PeerConnection()->CloseConnection();
}
