// The address a 227 reply tells: the local one, or the one a server behind NAT
// is reached at, per client network.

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
  if (passive_address_.empty() || local_networks_.Contains(control.RemoteIP())) return local;
  std::string address = passive_address_;
  TQnStack& stack = *StackInstance();
  if (!stack.IsDottedAddress(address)) {
    // Looked up each time: a dynamic address is followed as it changes.
    try {
      address = stack.HostToAddress(passive_address_);
    } catch (const EQnSocketError& error) {
      if (OnWarning) {
        OnWarning(StrFormat("[Passive] Address %s does not resolve (socket error %d): PASV refused",
                            passive_address_.c_str(), error.ErrorNumber()));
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
