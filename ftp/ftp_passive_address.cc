// The address a 227 reply tells: the local one, or the one a server behind NAT
// is reached at, per client network.

#include <mutex>
#include <string>

#include "ftp/ftp_server.h"
#include "net/io_handler_socket.h"
#include "net/socket_handle.h"
#include "platform/exceptions.h"
#include "platform/text.h"
#include "stack/stack.h"

std::string TQnFTPServer::PassiveReplyAddress(TQnFTPServerThread& session) {
  const TQnSocketHandle& control = *session.PeerConnection()->SocketHandler()->SocketBinding();
  const std::string& local = control.IP();
  // A client on the server's own side of the NAT cannot reach it by the
  // public address: many routers do not loop such connections back.
  // The operator's own address wins over what the router says.
  const std::string passive_address = PassiveAddress();
  const std::string configured = passive_address.empty() ? RouterAddress() : passive_address;
  if (configured.empty() || local_networks_.Contains(control.RemoteIP())) return local;
  std::string address = configured;
  TQnStack& stack = *StackInstance();
  if (!stack.IsDottedAddress(address)) {
    // Looked up each time: a dynamic address is followed as it changes.
    try {
      address = stack.HostToAddress(configured);
    } catch (const EQnSocketError& error) {
      if (OnWarning) {
        OnWarning(StrFormat("[Passive] Address %s does not resolve (socket error %d): PASV refused",
                            configured.c_str(), error.ErrorNumber()));
      }
      return std::string();
    }
  }
  if (address != local && address != session.passive_address_told_) {
    session.passive_address_told_ = address;
    if (OnPassiveAddress) OnPassiveAddress(session, address);
  }
  return address;
}

std::string TQnFTPServer::RouterAddress() const {
  std::lock_guard<std::mutex> lock(router_address_mutex_);
  return router_address_;
}

void TQnFTPServer::SetRouterAddress(std::string address) {
  std::lock_guard<std::mutex> lock(router_address_mutex_);
  router_address_ = std::move(address);
}
