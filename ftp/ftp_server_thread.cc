#include "ftp/ftp_server_thread.h"

#include <algorithm>

#include "ftp/data_channel_thread.h"
#include "ftp/ftp_server.h"
#include "net/io_handler_socket.h"
#include "net/rfc_reply.h"
#include "net/socket_handle.h"
#include "server/command.h"
#include "server/command_handler.h"

TQnFTPServerThread::~TQnFTPServerThread() {
  // Both steps belong in this body: by the time a base destructor ran, data_channel_ and the other
  // fields would already be destroyed.
  StopForDestruction();
  DiscardDataChannel();
}

TQnFTPServer* TQnFTPServerThread::FTPServer() const { return static_cast<TQnFTPServer*>(Server()); }

void TQnFTPServerThread::SendReplyNow(const TQnRFCReply& reply) {
  if (current_command_ != nullptr) {
    current_command_->ResultReply() = reply;
    current_command_->SendNow();
  } else {
    PeerConnection()->SendReply(reply);
  }
}

bool TQnFTPServerThread::CommandAnswered() const {
  return current_command_ != nullptr && !current_command_->AutoReply();
}

bool TQnFTPServerThread::CheckLoggedIn(TQnCommand& command) {
  if (logged_in_) return true;
  command.ResultReply().SetCodeAndText(530, "Not logged in.");
  return false;
}

void TQnFTPServerThread::ResetSession() {
  login_kind_ = lkNone;
  logged_in_ = false;
  reserved_size_ = 0;
  current_dir_.assign(1, '/');  // not = "/": g++ 12 warns falsely (-Wrestrict) on that
  transfer_type_ = ttAscii;
  transfer_mode_ = tmStream;
  transfer_port_ = 0;
  file_structure_ = fsFile;
  home_dir_.clear();
  username_.clear();
  restart_offset_ = 0;
  rename_from_.clear();
  mlst_facts_ = kAllMlstFacts;
  epsv_all_ = false;
  hash_algorithm_ = TDigestAlgorithm::kSha256;
  hash_range_.reset();
  context_.LogOut();
}

void TQnFTPServerThread::PrepareDataChannel(bool passive) {
  TQnFTPServer* server = FTPServer();
  const TQnSocketHandle& binding = *PeerConnection()->SocketHandler()->SocketBinding();
  // An idle channel is made new in place: its thread serves the next transfers
  // too, since starting a thread per PORT or PASV costs more than a small
  // transfer itself.
  // A client that never comes to its passive connection moves no byte either.
  int passive_wait = server->PassiveWaitTime();
  if (server->DataTimeout() > 0) passive_wait = std::min(passive_wait, server->DataTimeout());
  if (data_channel_ && data_channel_->CanRenew()) {
    data_channel_->Renew(passive, binding.IP(), binding.RemoteIP(), passive_wait);
    data_channel_->SetDataTimeout(server->DataTimeout());
    return;
  }
  DiscardDataChannel();
  data_channel_.reset(new TQnDataChannelThread(*PeerConnection(), passive, binding.IP(),
                                               binding.RemoteIP(), passive_wait));
  data_channel_->SetDataTimeout(server->DataTimeout());
  data_channel_->SetProxyProtocol(server->ProxyProtocol());
  data_channel_->SetTransferEndSignal(&BusyEnded());
  data_channel_->OnThreadError = [server](TQnThread& thread, const std::exception& error) {
    server->ShowDataChannelError(thread, error);
  };
}

void TQnFTPServerThread::DiscardDataChannel() {
  // Makes repeated calls harmless, as when ReleaseResources has already discarded the channel
  // before the destructor runs.
  if (!data_channel_) return;
  data_channel_->Abandon();
  data_channel_.reset();
}

bool TQnFTPServerThread::AbortTransfer() { return data_channel_ && data_channel_->Interrupt(); }

void TQnFTPServerThread::FinishTransfer() {
  if (data_channel_) data_channel_->WaitForOutcome();
}

void TQnFTPServerThread::ReleaseResources() {
  DiscardDataChannel();
  // A trace ends with its session; its file is closed now, not when the
  // connection goes.
  if (TQnTCPConnection* connection = PeerConnection()) {
    if (const std::shared_ptr<TQnLineObserver> trace = connection->LineObserver()) {
      connection->SetLineObserver(nullptr);
      trace->SessionEnded();
    }
  }
  TQnPeerThread::ReleaseResources();
}

// Saves the outer command before the body overwrites it. If B is handled inside A, the pointer
// goes A, B, A, then null.
TQnCurrentCommand::TQnCurrentCommand(TQnFTPServerThread& session, TQnCommand& command)
    : session_(session), previous_(session.current_command_) {
  session_.current_command_ = &command;
}

TQnCurrentCommand::~TQnCurrentCommand() {
  session_.current_command_ = previous_;
  // A passive listener that a transfer command held and did not use must not
  // stay open for good.
  if (previous_ == nullptr && session_.data_channel_) session_.data_channel_->ReleaseHold();
}
