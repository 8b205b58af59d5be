// PORT, PASV and ABOR (the data channel) and RETR, STOR, STOU, APPE, REST and
// ALLO (file transfers).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>

#include "ftp/data_channel_thread.h"
#include "ftp/ftp_arguments.h"
#include "ftp/ftp_reply_texts.h"
#include "ftp/ftp_server.h"
#include "net/io_handler_socket.h"
#include "net/socket_handle.h"
#include "platform/exceptions.h"
#include "platform/text.h"
#include "server/command.h"
#include "server/command_handler.h"
#include "stack/text_helpers.h"

namespace {

constexpr const char* kOpeningText = "File status okay; about to open data connection.";
constexpr const char* kLocalErrorText = "Requested action aborted: local error in processing.";
// STOU names are "Tmp" and a number below this bound.
constexpr int kUniqueNameCount = 192;

TQnSocketHandle& ControlBinding(TQnFTPServerThread& session) {
  return *session.PeerConnection()->SocketHandler()->SocketBinding();
}

}  // namespace

void TQnFTPServer::CommandPORT(TQnFTPServerThread& session, TQnCommand& command) {
  if (!session.CheckLoggedIn(command)) return;
  if (!CheckIPv4DataCommand(session, command)) return;
  std::string host;
  int port = 0;
  if (!ParsePortArgument(command.ArgumentText(), host, port)) {
    command.ResultReply().SetCodeAndText(501, "Syntax error in parameters or arguments.");
    return;
  }
  // A data connection only ever goes back to the client itself, so PORT
  // cannot aim this server at a third host.
  if (host != ControlBinding(session).RemoteIP()) {
    command.ResultReply().SetCodeAndText(
        500, "Illegal PORT command: the host is not the client's address.");
    return;
  }
  session.transfer_port_ = port;
  session.PrepareDataChannel(false);
  session.DataChannel()->SetDataEndpoint(host, port);
  command.ResultReply().SetCodeAndText(200, SuccessfulText("PORT"));
}

void TQnFTPServer::CommandPASV(TQnFTPServerThread& session, TQnCommand& command) {
  if (!session.CheckLoggedIn(command)) return;
  if (!CheckIPv4DataCommand(session, command)) return;
  int port = session.transfer_port_;
  if (!OpenPassiveChannel(session, command, port)) return;
  std::string address = ControlBinding(session).IP();
  std::replace(address.begin(), address.end(), '.', ',');
  address += StrFormat(",%d,%d", port / 256, port % 256);
  command.ResultReply().SetCodeAndText(227,
                                       StrFormat("Entering Passive Mode (%s).", address.c_str()));
}

bool TQnFTPServer::OpenPassiveChannel(TQnFTPServerThread& session, TQnCommand& command,
                                      int& port) {
  const std::string local_ip = ControlBinding(session).IP();
  session.PrepareDataChannel(true);
  TQnDataChannelThread& channel = *session.DataChannel();
  channel.SetDataEndpoint(local_ip, port);
  try {
    try {
      port = channel.StartListening();
    } catch (const EQnCouldNotBindSocket&) {
      // The port of an earlier PORT (a port of the client's) may well be taken
      // here; any port serves a passive connection.
      if (port == 0) throw;
      channel.SetDataEndpoint(local_ip, 0);
      port = channel.StartListening();
    }
  } catch (const EQnException&) {
    // A passive port that cannot be opened fails this command, not the session.
    session.DiscardDataChannel();
    command.ResultReply().SetCodeAndText(425, "Can't open data connection.");
    return false;
  }
  return true;
}

void TQnFTPServer::CommandABOR(TQnFTPServerThread& session, TQnCommand& command) {
  if (!session.CheckLoggedIn(command)) return;
  if (session.AbortTransfer()) {
    command.ResultReply().SetCodeAndText(226, "Closing data connection.");
  } else {
    command.ResultReply().SetCodeAndText(200, SuccessfulText("ABOR"));
  }
}

bool TQnFTPServer::CheckDataChannel(TQnFTPServerThread& session, TQnCommand& command) {
  if (session.DataChannel() != nullptr && session.DataChannel()->CanOpen()) return true;
  command.ResultReply().SetCodeAndText(425, "Can't open data connection.");
  return false;
}

void TQnFTPServer::StartChannelTransfer(TQnFTPServerThread& session, TQnCommand& command,
                                        TQnTransferDirection direction, int code) {
  TQnDataChannelThread& channel = *session.DataChannel();
  channel.SuccessReply().SetCodeAndText(226, "Closing data connection.");
  channel.FailureReply().SetCodeAndText(426, "Data connection closed abnormally.");
  command.ResultReply().SetCodeAndText(code, kOpeningText);
  // A client that is already connected is taken before the preliminary reply,
  // so that the data can follow that reply at once.
  channel.TakeWaitingClient();
  command.SendNow();
  channel.StartTransfer(direction);
}

void TQnFTPServer::CommandRETR(TQnFTPServerThread& session, TQnCommand& command) {
  if (!session.CheckLoggedIn(command)) return;
  const std::string path = ResolvePath(session.current_dir_, command.ArgumentText(), "/");
  if (!OnRetrieveFile) {
    command.ResultReply().SetCodeAndText(550, NotImplementedText("RETR"));
    return;
  }
  if (!CheckDataChannel(session, command)) return;
  std::unique_ptr<TStream> stream;
  OnRetrieveFile(session, path, stream);
  if (session.CommandAnswered()) return;
  if (!stream) {
    command.ResultReply().SetCodeAndText(550, kLocalErrorText);
    return;
  }
  // Kept within the stream: a negative offset never reads before its start, and
  // one past the end sends nothing.
  const int64_t offset = session.restart_offset_ > 0
                             ? std::min<int64_t>(session.restart_offset_, stream->Size())
                             : 0;
  stream->SetPosition(offset);
  session.restart_offset_ = 0;
  session.DataChannel()->SetPayload(std::move(stream));
  StartChannelTransfer(session, command, tdSend, 150);
}

void TQnFTPServer::CommandSTOR(TQnFTPServerThread& session, TQnCommand& command) {
  if (!session.CheckLoggedIn(command)) return;
  const bool append = SameText(command.Handler().Command(), "APPE");
  const std::string path = ResolvePath(session.current_dir_, command.ArgumentText(), "/");
  if (!OnStoreFile) {
    command.ResultReply().SetCodeAndText(550, NotImplementedText(append ? "APPE" : "STOR"));
    return;
  }
  if (!CheckDataChannel(session, command)) return;
  std::unique_ptr<TStream> stream;
  OnStoreFile(session, path, append, stream);
  StoreFile(session, command, std::move(stream), append);
}

void TQnFTPServer::CommandSTOU(TQnFTPServerThread& session, TQnCommand& command) {
  if (!session.CheckLoggedIn(command)) return;
  // STOU must never replace a file, which only an exclusive create can promise;
  // the plain store event replaces, so it is not used here.
  if (!OnStoreUniqueFile) {
    command.ResultReply().SetCodeAndText(550, NotImplementedText("STOU"));
    return;
  }
  if (!CheckDataChannel(session, command)) return;
  std::mt19937 generator(
      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  const int first = std::uniform_int_distribution<int>(0, kUniqueNameCount - 1)(generator);
  std::unique_ptr<TStream> stream;
  for (int i = 0; i < kUniqueNameCount && !stream && !session.CommandAnswered(); ++i) {
    const std::string name = StrFormat("Tmp%d", (first + i) % kUniqueNameCount);
    OnStoreUniqueFile(session, ResolvePath(session.current_dir_, name, "/"), stream);
  }
  StoreFile(session, command, std::move(stream), false);
}

void TQnFTPServer::StoreFile(TQnFTPServerThread& session, TQnCommand& command,
                             std::unique_ptr<TStream> stream, bool append) {
  if (session.CommandAnswered()) return;
  if (!stream) {
    command.ResultReply().SetCodeAndText(550, kLocalErrorText);
    return;
  }
  if (append) {
    stream->SetPosition(stream->Size());
  } else {
    if (session.reserved_size_ > 0) stream->SetSize(session.reserved_size_);
    stream->SetPosition(0);
  }
  session.DataChannel()->SetPayload(std::move(stream));
  StartChannelTransfer(session, command, tdReceive, 150);
}

void TQnFTPServer::CommandREST(TQnFTPServerThread& session, TQnCommand& command) {
  if (!session.CheckLoggedIn(command)) return;
  int64_t offset = 0;
  if (!ParseDecimalArgument(command.ArgumentText(), INT32_MIN, INT32_MAX, offset)) offset = 0;
  session.restart_offset_ = static_cast<int32_t>(offset);
  command.ResultReply().SetCodeAndText(350, "Requested file action pending further information.");
}

void TQnFTPServer::CommandALLO(TQnFTPServerThread& session, TQnCommand& command) {
  if (!session.CheckLoggedIn(command)) return;
  const std::string& argument = command.ArgumentText();
  const std::string upper = UpperCase(argument);
  int64_t size = 0;
  if (!upper.empty() && upper[0] == 'R') {
    if (upper.size() > 1 && upper[1] == ' ') {
      if (!ParseDecimalArgument(argument.substr(2), INT32_MIN, INT32_MAX, size)) size = 0;
      session.reserved_size_ = static_cast<int32_t>(size);
    }
  } else {
    if (!ParseDecimalArgument(argument, INT32_MIN, INT32_MAX, size)) size = 0;
    session.reserved_size_ = static_cast<int32_t>(size);
  }
  command.ResultReply().SetCodeAndText(200, SuccessfulText("ALLO"));
}
