// EPSV and EPRT (RFC 2428): data connections of either IP family, registered
// only with Extensions on; and the rule that keeps PORT and PASV to IPv4
// sessions that have not given EPSV ALL.

#include <string>

#include "ftp/data_channel_thread.h"
#include "ftp/ftp_arguments.h"
#include "ftp/ftp_reply_texts.h"
#include "ftp/ftp_server.h"
#include "net/io_handler_socket.h"
#include "net/socket_handle.h"
#include "platform/text.h"
#include "server/command.h"
#include "server/command_handler.h"
#include "stack/stack.h"

namespace {

// RFC 2428's numbers of the two families.
constexpr int kProtocolIPv4 = 1;
constexpr int kProtocolIPv6 = 2;

constexpr const char* kSyntaxErrorText = "Syntax error in parameters or arguments.";

TQnSocketHandle& ControlBinding(TQnFTPServerThread& session) {
  return *session.PeerConnection()->SocketHandler()->SocketBinding();
}

// The protocol of the control connection. A data connection only ever joins the
// client's own address, so it is always of this family too.
int SessionProtocol(TQnFTPServerThread& session) {
  return TQnStack::AddressFamilyOf(ControlBinding(session).IP()) == kAddressFamilyInet6
             ? kProtocolIPv6
             : kProtocolIPv4;
}

void SetProtocolNotSupported(TQnCommand& command, int protocol) {
  command.ResultReply().SetCodeAndText(
      522, StrFormat("Network protocol not supported, use (%d)", protocol));
}

// `text` as the stack writes addresses of `protocol`, or empty when it is none,
// so that the client's own address compares equal however it was written.
std::string AddressText(int protocol, const std::string& text) {
  if (protocol == kProtocolIPv6) return TQnStack::IPv6Text(text);
  TQnStack& stack = *StackInstance();
  if (!stack.IsDottedAddress(text)) return std::string();
  TQnAddressBytes bytes{};
  stack.TextToAddress(text, bytes);
  return stack.AddressToText(bytes);
}

}  // namespace

void TQnFTPServer::AddExtendedAddressCommands() {
  AddCommand("EPSV", &TQnFTPServer::CommandEPSV);
  AddCommand("EPRT", &TQnFTPServer::CommandEPRT);
}

bool TQnFTPServer::CheckIPv4DataCommand(TQnFTPServerThread& session, TQnCommand& command) {
  const bool port_command = SameText(command.Handler().Command(), "PORT");
  if (session.epsv_all_) {
    command.ResultReply().SetCodeAndText(
        503, StrFormat("%s not allowed after EPSV ALL.", port_command ? "PORT" : "PASV"));
    return false;
  }
  // Their h1,h2,h3,h4 address has no room for an IPv6 one.
  if (SessionProtocol(session) == kProtocolIPv6) {
    command.ResultReply().SetCodeAndText(
        522, StrFormat("Network protocol not supported, use %s.", port_command ? "EPRT" : "EPSV"));
    return false;
  }
  return true;
}

void TQnFTPServer::CommandEPSV(TQnFTPServerThread& session, TQnCommand& command) {
  const std::string& argument = command.ArgumentText();
  const int protocol = SessionProtocol(session);
  if (SameText(argument, "ALL")) {
    session.epsv_all_ = true;
    command.ResultReply().SetCodeAndText(200, "EPSV ALL command successful.");
    return;
  }
  if (!argument.empty()) {
    int asked = 0;
    if (!ParseNetworkProtocol(argument, asked)) {
      command.ResultReply().SetCodeAndText(501, kSyntaxErrorText);
      return;
    }
    if (asked != protocol) {
      SetProtocolNotSupported(command, protocol);
      return;
    }
  }
  int port = 0;
  if (!OpenPassiveChannel(session, command, port)) return;
  command.ResultReply().SetCodeAndText(
      229, StrFormat("Entering Extended Passive Mode (|||%d|)", port));
}

void TQnFTPServer::CommandEPRT(TQnFTPServerThread& session, TQnCommand& command) {
  if (session.epsv_all_) {
    command.ResultReply().SetCodeAndText(503, "EPRT not allowed after EPSV ALL.");
    return;
  }
  int protocol = 0;
  std::string address;
  int port = 0;
  if (!ParseExtendedPortArgument(command.ArgumentText(), protocol, address, port)) {
    command.ResultReply().SetCodeAndText(501, kSyntaxErrorText);
    return;
  }
  const int session_protocol = SessionProtocol(session);
  if (protocol != session_protocol) {
    SetProtocolNotSupported(command, session_protocol);
    return;
  }
  const std::string host = AddressText(protocol, address);
  if (host.empty()) {
    command.ResultReply().SetCodeAndText(501, kSyntaxErrorText);
    return;
  }
  if (!CheckActiveTarget(session, command, host, port)) return;
  session.PrepareDataChannel(false);
  session.DataChannel()->SetDataEndpoint(host, port);
  command.ResultReply().SetCodeAndText(200, SuccessfulText("EPRT"));
}
