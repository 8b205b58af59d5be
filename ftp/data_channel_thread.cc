#include "ftp/data_channel_thread.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include "ftp/passive_listeners.h"
#include "ftp/storage_quota.h"
#include "net/io_handler_socket.h"
#include "net/io_handler_tls.h"
#include "net/simple_server.h"
#include "net/socket_handle.h"
#include "net/tcp_client.h"
#include "net/tcp_connection.h"
#include "platform/exceptions.h"
#include "platform/stream.h"
#include "platform/string_list.h"
#include "platform/text.h"
#include "platform/wake_signal.h"
#include "stack/stack.h"
#include "stack/text_helpers.h"

namespace {

constexpr int kTransferChunkSize = 1 << 20;
constexpr const char* kLocalErrorText = "Requested action aborted: local error in processing.";
// A listing made while it is sent goes out in blocks of this size: the memory
// it holds while its client reads slowly, or not at all.
constexpr size_t kLineBlockSize = 64 * 1024;

// One work span around a whole move: its count is then the bytes that crossed
// the data connection, also when the move broke off, and an earlier
// transfer's count never shows.
class TMoveCount {
 public:
  TMoveCount(TQnTCPConnection& data, TQnTransferDirection direction, int64_t& moved)
      : data_(data), mode_(direction == tdSend ? wmWrite : wmRead), moved_(moved) {
    data_.StartWork(mode_, 0);
  }
  ~TMoveCount() {
    moved_ = data_.WorkCount(mode_);
    data_.FinishWork(mode_);
  }
  TMoveCount(const TMoveCount&) = delete;
  TMoveCount& operator=(const TMoveCount&) = delete;

 private:
  TQnTCPConnection& data_;
  const TWorkMode mode_;
  int64_t& moved_;
};

// How often an interrupt drops the data connection again while the transfer
// has not ended: a drop that came before the connection's socket existed
// would otherwise be lost, and a connect out would run its whole course.
constexpr auto kInterruptRepeat = std::chrono::milliseconds(20);

// How long bytes sent on `socket` may go unacknowledged by the client before
// the connection fails (0: the system's own rules).
void LimitUnacknowledged(TQnSocketHandle& socket, int32_t milliseconds) {
  socket.SetOption(kLevelTcp, kOptionUserTimeout, &milliseconds, sizeof(milliseconds));
}

// A bulk download to a client on this machine goes without the pacing of the
// system's congestion control.
void PaceNoLocalDownload(TQnSocketHandle& socket) {
  const std::string& peer = socket.RemoteIP();
  const bool local = !peer.empty() && (peer == socket.IP() || peer.rfind("127.", 0) == 0 ||
                                       peer == "::1" || peer.rfind("::ffff:127.", 0) == 0);
  if (!local) return;
  // A system whose congestion control paces its sends (BBR without a pacing
  // queue) arms a timer for nearly every burst of a sender that always has
  // bytes waiting; on a connection within the machine there is no link to pace
  // for, and those timers took two fifths of a loopback download's processor
  // time. Reno paces nothing, and the system lets every process choose it
  // (cubic only where the administrator allows it); within the machine, with
  // no loss, the two moved a download equally fast. Connections to other
  // machines keep the system's choice.
  static constexpr char kUnpaced[] = "reno";
  try {
    socket.SetOption(kLevelTcp, kOptionCongestionControl, kUnpaced, sizeof(kUnpaced) - 1);
  } catch (const EQnSocketError&) {
    // A system without it sends with its own, as before.
  }
}

}  // namespace

TQnDataChannelThread::TQnDataChannelThread(TQnTCPConnection& control, bool passive,
                                           const std::string& local_ip, const std::string& peer_ip,
                                           int passive_wait_ms)
    : TQnThread(kChannelStackSize), control_(control) {
  SetHaltMode(HaltSuspends);
  MakeEndpoint(passive, local_ip, peer_ip, passive_wait_ms);
}

TQnDataChannelThread::~TQnDataChannelThread() {
  ForgetListener();
  StopForDestruction();
  EndDataTLS();
}

void TQnDataChannelThread::Renew(bool passive, const std::string& local_ip,
                                 const std::string& peer_ip, int passive_wait_ms) {
  // The old endpoint goes first, so that its listening socket is closed before
  // the new one binds (PASV may ask for the same port again).
  ForgetListener();
  EndDataTLS();
  early_tls_failed_ = false;
  listener_.reset();
  {
    std::lock_guard<std::mutex> lock(listener_mutex_);
    listener_state_ = TListenerState::kNone;
  }
  client_.reset();
  ReleasePayload();
  transfer_end_ = nullptr;
  failure_handler_ = nullptr;
  failure_reply_ = TQnRFCReply();
  success_reply_ = TQnRFCReply();
  direction_ = tdSend;
  spent_ = false;
  early_client_ = TEarlyClient::kNone;
  interrupt_requested_ = false;
  abandoned_ = false;
  MakeEndpoint(passive, local_ip, peer_ip, passive_wait_ms);
}

bool TQnDataChannelThread::CanRenew() const {
  // A thread that ended on an error stays ended; a running transfer is the
  // owner's to abandon.
  return !broken_ && !Terminated() && !TransferRunning();
}

void TQnDataChannelThread::MakeEndpoint(bool passive, const std::string& local_ip,
                                        const std::string& peer_ip, int passive_wait_ms) {
  passive_ = passive;
  passive_wait_ms_ = passive_wait_ms;
  if (passive_) {
    listener_ = std::make_unique<TQnSimpleServer>();
    listener_->SetBoundIP(local_ip);
    // Only the client itself may take the passive connection: whoever else
    // reaches the port would otherwise read the download or write the upload.
    listener_->SetAllowedPeerIP(peer_ip);
    listener_->SetProxyProtocol(proxy_protocol_);
  } else {
    client_ = std::make_unique<TQnTCPClient>();
    client_->SetBoundPort(0);
  }
  // File contents move in large chunks: a bulk transfer then costs a few system
  // calls per megabyte instead of a hundred.
  DataConnection().SetRecvBufferSize(kTransferChunkSize);
  DataConnection().SetSendBufferSize(kTransferChunkSize);
}

TQnTCPConnection& TQnDataChannelThread::DataConnection() const {
  if (passive_) return *listener_;
  return *client_;
}

void TQnDataChannelThread::SetDataEndpoint(const std::string& host, int port) {
  if (passive_) {
    listener_->SetBoundIP(host);
    listener_->SetBoundPort(port);
  } else {
    client_->SetHost(host);
    client_->SetPort(port);
  }
}

void TQnDataChannelThread::SetProxyProtocol(const TQnProxyProtocol* protocol) {
  proxy_protocol_ = protocol;
  if (listener_) listener_->SetProxyProtocol(protocol);
}

void TQnDataChannelThread::SetPassivePortRange(int minimum, int maximum) {
  listener_->SetPortRange(minimum, maximum);
}

int TQnDataChannelThread::StartListening() {
  listener_->StartListening();
  const int port = listener_->ListenBinding()->Port();
  const auto expiry =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(passive_wait_ms_);
  {
    std::lock_guard<std::mutex> lock(listener_mutex_);
    listener_state_ = TListenerState::kOpen;
    listener_expiry_ = expiry;
  }
  if (passive_listeners_ == nullptr) return port;
  const int minimum = listener_->PortMin();
  const int maximum = listener_->PortMax();
  // Without a range the ports are the whole dynamic range, far more than the
  // client's sessions can hold.
  const int share = minimum == 0 ? 0 : std::max(1, (maximum - minimum + 1) / 2);
  if (!passive_listeners_->Add(*this, listener_->AllowedPeerIP(), share, expiry)) {
    std::lock_guard<std::mutex> lock(listener_mutex_);
    CloseExpiredListener();
    throw EQnCanNotBindPortInRange(
        StrFormat("Can not bind in port range (%d - %d)", minimum, maximum));
  }
  return port;
}

void TQnDataChannelThread::SetPayload(std::unique_ptr<TStream> stream) {
  ReleasePayload();
  transfer_end_ = nullptr;
  stream_ = std::move(stream);
}

void TQnDataChannelThread::SetPayload(std::unique_ptr<TStringList> lines) {
  ReleasePayload();
  transfer_end_ = nullptr;
  lines_ = std::move(lines);
}

void TQnDataChannelThread::SetPayload(std::unique_ptr<TQnLineSource> source) {
  ReleasePayload();
  transfer_end_ = nullptr;
  line_source_ = std::move(source);
}

void TQnDataChannelThread::SetTransferEndHandler(
    std::function<void(int64_t bytes, bool succeeded)> handler) {
  transfer_end_ = std::move(handler);
}

void TQnDataChannelThread::ReleasePayload() {
  stream_.reset();
  lines_.reset();
  line_source_.reset();
  std::string().swap(lookahead_);
  line_source_error_ = nullptr;
  rate_limits_.clear();
}

bool TQnDataChannelThread::HoldForTransfer() {
  if (broken_) return false;
  if (!passive_) return true;
  if (spent_) return false;
  std::lock_guard<std::mutex> lock(listener_mutex_);
  if (listener_state_ == TListenerState::kExpired) return false;
  if (listener_state_ == TListenerState::kOpen) listener_state_ = TListenerState::kHeld;
  return true;
}

void TQnDataChannelThread::ReleaseHold() {
  {
    std::lock_guard<std::mutex> lock(listener_mutex_);
    if (listener_state_ != TListenerState::kHeld) return;
    if (std::chrono::steady_clock::now() < listener_expiry_) {
      listener_state_ = TListenerState::kOpen;
      return;
    }
    // The watcher found the listener held when the passive wait ran out, and
    // left it to this call.
    CloseExpiredListener();
  }
  ForgetListener();
}

bool TQnDataChannelThread::ExpireUnusedListener() {
  // The session thread touches the listener only once it holds it, so the
  // watcher may close it here.
  std::lock_guard<std::mutex> lock(listener_mutex_);
  if (listener_state_ != TListenerState::kOpen) return false;
  CloseExpiredListener();
  return true;
}

void TQnDataChannelThread::CloseExpiredListener() {
  listener_state_ = TListenerState::kExpired;
  EndDataTLS();
  listener_->StopListening();
}

void TQnDataChannelThread::ForgetListener() {
  if (passive_listeners_ != nullptr) passive_listeners_->Remove(*this);
}

void TQnDataChannelThread::TakeWaitingClient() {
  if (!passive_ || spent_ || early_client_ != TEarlyClient::kNone) return;
  try {
    if (listener_->AcceptWaitingPeer()) early_client_ = TEarlyClient::kAccepted;
  } catch (const std::exception&) {
    early_client_ = TEarlyClient::kFailed;
  }
}

void TQnDataChannelThread::AnswerEarlyHandshake(const TQnDataProtection& protection) {
  if (!passive_ || spent_ || protection.context == nullptr || early_tls_failed_) return;
  // The watcher closes an open listener only under this lock.
  std::lock_guard<std::mutex> lock(listener_mutex_);
  if (listener_state_ != TListenerState::kOpen) return;
  TakeWaitingClient();
  if (early_client_ != TEarlyClient::kAccepted) return;
  try {
    if (!data_tls_) {
      protection_ = protection;
      MakeDataTLS();
    }
    data_tls_->AcceptArrived();
  } catch (const std::exception&) {
    early_tls_failed_ = true;
  }
}

void TQnDataChannelThread::StartTransfer(TQnTransferDirection direction) {
  direction_ = direction;
  interrupt_requested_ = false;
  if (passive_) {
    spent_ = true;
    std::lock_guard<std::mutex> lock(listener_mutex_);
    listener_state_ = TListenerState::kUsed;
  }
  {
    std::lock_guard<std::mutex> lock(outcome_mutex_);
    running_ = true;
  }
  if (!SendsWithoutWaiting()) {
    Launch();
    return;
  }
  try {
    Transfer();
  } catch (const std::exception& error) {
    // What the channel's thread does with an outcome it could not write.
    ReportError(error);
    EndAndWake();
  }
  // Only now, when the client has all it waits for.
  if (passive_) listener_->CloseSpentListener();
}

bool TQnDataChannelThread::SendsWithoutWaiting() {
  if (early_client_ != TEarlyClient::kAccepted || direction_ != tdSend) return false;
  // A TLS handshake waits for the client.
  if (protection_.context != nullptr) return false;
  try {
    // Half the buffer, so that the kernel's own accounting of each packet fits
    // as well.
    const int64_t room =
        listener_->ListenBinding()->IntOption(kLevelSocket, kOptionSendBuffer) / 2;
    if (line_source_) return LookAhead(room);
    int64_t bytes = 0;
    if (stream_) {
      bytes = stream_->Size();  // at least what is left to send
    } else if (lines_) {
      for (int i = 0; i < lines_->Count(); ++i) {
        bytes += static_cast<int64_t>((*lines_)[i].size()) + 2;
      }
    }
    return bytes <= room;
  } catch (const std::exception&) {
    return false;  // the channel's thread meets the same error and reports it
  }
}

bool TQnDataChannelThread::LookAhead(int64_t room) {
  // A listing that ends within the room goes out at once; a longer one goes on
  // from here on the channel's thread. Never more than a block: the look-ahead
  // becomes the first block, and the memory of a block is what a stalled
  // listing holds.
  room = std::min<int64_t>(room, kLineBlockSize);
  std::string line;
  try {
    while (static_cast<int64_t>(lookahead_.size()) <= room) {
      if (!line_source_->NextLine(line)) {
        line_source_.reset();
        return true;
      }
      lookahead_ += line;
      lookahead_ += "\r\n";
    }
  } catch (...) {
    line_source_error_ = std::current_exception();
  }
  return false;
}

bool TQnDataChannelThread::TransferRunning() const {
  std::lock_guard<std::mutex> lock(outcome_mutex_);
  return running_;
}

void TQnDataChannelThread::WaitForOutcome() {
  std::unique_lock<std::mutex> lock(outcome_mutex_);
  outcome_written_.wait(lock, [this] { return !running_; });
}

bool TQnDataChannelThread::Interrupt() {
  std::unique_lock<std::mutex> lock(outcome_mutex_);
  if (!running_) return false;
  // Set before the socket goes, so a transfer that is still opening its
  // connection sees it once the connection is there.
  interrupt_requested_ = true;
  do {
    lock.unlock();
    DataConnection().DropSocket();
    lock.lock();
  } while (!outcome_written_.wait_for(lock, kInterruptRepeat, [this] { return !running_; }));
  return true;
}

void TQnDataChannelThread::Abandon() {
  abandoned_ = true;
  Interrupt();
}

void TQnDataChannelThread::LoopStep() {
  if (passive_) listener_->CloseSpentListener();
  Transfer();
}

void TQnDataChannelThread::Transfer() {
  bool succeeded = true;
  int64_t moved = 0;
  bool opened = false;
  failure_noted_ = false;
  try {
    succeeded = OpenDataConnection();
    opened = succeeded;
    if (succeeded && protection_.context != nullptr) succeeded = StartDataTLS();
    // PROT C after an early handshake: the transfer is in the clear, as asked.
    if (protection_.context == nullptr) EndDataTLS();
    if (succeeded) {
      const TMoveCount count(DataConnection(), direction_, moved);
      MovePayload();
    }
    // An upload that ABOR cut short ends as if the client had closed: it
    // failed all the same.
    if (interrupt_requested_) succeeded = false;
    // Only a complete transfer ends with close_notify: a client can tell a cut
    // one by its absence.
    if (succeeded && data_tls_) data_tls_->Shutdown();
  } catch (const EQnStorageExceeded&) {
    failure_reply_.SetCodeAndText(552,
                                  "Requested file action aborted. Exceeded storage allocation.");
    succeeded = false;
  } catch (const std::exception& error) {
    // Every failure of a transfer is told to the client as the failure reply;
    // the error itself goes no further than the failure handler.
    succeeded = false;
    if (!opened) {
      NoteFailure(passive_ ? TQnDataFailureCause::kPassiveNoConnection
                           : TQnDataFailureCause::kActiveConnectFailed,
                  error.what());
    } else {
      const auto* lost = dynamic_cast<const EQnSocketError*>(&error);
      NoteFailure(MoveFailureCause(error, data_tls_ && data_tls_->PeerClosed() && lost != nullptr &&
                                              lost->ErrorNumber() == kSocketErrorConnectionAborted),
                  error.what());
    }
  }
  EndDataTLS();
  // The connection closes first, so that the client has the end of the data
  // before the payload's clean-up.
  try {
    DataConnection().CloseConnection();
  } catch (const std::exception&) {
    succeeded = false;
  }
  // An upload kept apart takes its name now, before the outcome reply: a 226
  // promises that the file is there.
  if (stream_ && direction_ == tdReceive) {
    try {
      stream_->EndWriting(succeeded);
    } catch (const std::exception&) {
      if (succeeded) failure_reply_.SetCodeAndText(451, kLocalErrorText);
      succeeded = false;
    }
  }
  ReleasePayload();
  if (!succeeded && failure_noted_ && !interrupt_requested_ && failure_handler_) {
    try {
      failure_handler_(failure_);
    } catch (const std::exception& error) {
      ReportError(error);
    }
  }
  TellTransferEnd(moved, succeeded);
  FinishTransfer(succeeded);
}

void TQnDataChannelThread::NoteFailure(TQnDataFailureCause cause, std::string reason) {
  if (failure_noted_ || interrupt_requested_) return;
  failure_noted_ = true;
  failure_.cause = cause;
  failure_.reason = std::move(reason);
  if (passive_) {
    failure_.address = listener_->RefusedPeerIP();
    failure_.port = 0;
  } else {
    failure_.address = client_->Host();
    failure_.port = client_->Port();
  }
}

void TQnDataChannelThread::TellTransferEnd(int64_t bytes, bool succeeded) {
  const std::function<void(int64_t, bool)> handler = std::exchange(transfer_end_, nullptr);
  if (!handler) return;
  try {
    handler(bytes, succeeded);
  } catch (const std::exception& error) {
    // The client is still owed its outcome reply.
    ReportError(error);
  }
}

bool TQnDataChannelThread::OpenDataConnection() {
  if (passive_) {
    // However the wait ends, it closes the listener.
    struct Forget {
      TQnDataChannelThread& channel;
      ~Forget() { channel.ForgetListener(); }
    } forget{*this};
    const TEarlyClient early = std::exchange(early_client_, TEarlyClient::kNone);
    if (early == TEarlyClient::kFailed) return false;
    if (early == TEarlyClient::kNone && !listener_->WaitForClient(passive_wait_ms_)) {
      NoteFailure(listener_->RefusedPeerIP().empty() ? TQnDataFailureCause::kPassiveNoConnection
                                                     : TQnDataFailureCause::kPassiveOtherAddress);
      return false;
    }
  } else {
    // Interrupted before the connect began: no connect at all.
    if (interrupt_requested_) return false;
    client_->OpenConnection(-1);
  }
  return !interrupt_requested_;
}

void TQnDataChannelThread::MakeDataTLS() {
  TQnTCPConnection& data = DataConnection();
  TQnIOHandlerSocket* socket = data.SocketHandler();
  if (socket == nullptr) throw EQnTLSError("TLS handshake failed: no data connection.");
  data_tls_ = std::make_unique<TQnIOHandlerTLS>(*protection_.context, socket, false,
                                                protection_.session_token);
  // The connection must not free its socket handler when the TLS handler
  // takes its place; EndDataTLS gives it back.
  data_owned_handler_ = data.OwnsIOHandler();
  data.SetOwnsIOHandler(false);
  data.SetIOHandler(data_tls_.get());
  // From the handshake on: a client that falls silent in any of it, or in the
  // records of the transfer, ends it as a plain one does.
  data_tls_->SetWaitLimit(data_timeout_ms_);
}

bool TQnDataChannelThread::StartDataTLS() {
  try {
    if (early_tls_failed_) throw EQnTLSError("TLS handshake failed.");
    if (!data_tls_) MakeDataTLS();
    data_tls_->Accept({}, protection_.handshake_wait_ms);
  } catch (const EQnTLSError& error) {
    // An interrupted handshake is an aborted transfer and answers as one.
    if (!interrupt_requested_) {
      failure_reply_.SetCodeAndText(425, "Can't open data connection: TLS handshake failed.");
      if (protection_.handshakes != nullptr) protection_.handshakes[0].fetch_add(1);
    }
    NoteFailure(TQnDataFailureCause::kTlsHandshakeFailed, error.what());
    return false;
  }
  if (protection_.handshakes != nullptr) protection_.handshakes[1].fetch_add(1);
  if (protection_.require_reuse && !data_tls_->ResumedControlSession()) {
    NoteFailure(TQnDataFailureCause::kTlsNotResumed);
    failure_reply_.SetCodeAndText(
        425, "Can't open data connection: TLS session of the control connection not reused.");
    return false;
  }
  return !interrupt_requested_;
}

void TQnDataChannelThread::EndDataTLS() {
  if (!data_tls_) return;
  TQnTCPConnection& data = DataConnection();
  data.SetIOHandler(data_tls_->SocketTransport());
  data.SetOwnsIOHandler(data_owned_handler_);
  data_tls_.reset();
}

void TQnDataChannelThread::MovePayload() {
  TQnTCPConnection& data = DataConnection();
  if (direction_ == tdSend && data.SocketHandler() != nullptr) {
    TQnSocketHandle& socket = *data.SocketHandler()->SocketBinding();
    if (IsBulkFile()) {
      // Uncorked: holding back every segment short of full size slowed a
      // 1 GiB download on loopback by a sixth, and one round trip at its end
      // is nothing to it.
      PaceNoLocalDownload(socket);
    } else {
      // Only whole segments leave before the close: the last part of the
      // payload then travels with the closing FIN, and the client finds the
      // end of the data as soon as the data itself.
      const int32_t on = 1;
      socket.SetOption(kLevelTcp, kOptionCork, &on, sizeof(on));
    }
  }
  if (data_timeout_ms_ > 0 && data.SocketHandler() != nullptr) {
    // On the socket itself, so that every send and receive, the kernel's file
    // moves included, gives up once the peer lets nothing through for so long.
    TQnSocketHandle& socket = *data.SocketHandler()->SocketBinding();
    const int32_t limit = data_timeout_ms_;
    socket.SetOption(kLevelSocket, kOptionSendTimeout, &limit, sizeof(limit));
    socket.SetOption(kLevelSocket, kOptionReceiveTimeout, &limit, sizeof(limit));
    // A send waits only for room in the kernel's buffer, which keeps taking
    // bytes for seconds after a download's client has stopped reading; what
    // the client acknowledges is what moved.
    if (direction_ == tdSend) LimitUnacknowledged(socket, limit);
  }
  data.Pace().SetLimits(stream_ ? rate_limits_ : std::vector<std::shared_ptr<TQnRateLimit>>());
  if (stream_) {
    if (direction_ == tdSend) {
      data.SendStream(*stream_, /*from_start=*/false);
    } else {
      data.ReceiveStream(*stream_, -1, /*until_closed=*/true);
    }
  } else if (lines_) {
    if (direction_ == tdSend) {
      data.WriteLines(*lines_);
    } else {
      const std::string received = data.ReadUntilClosed();
      SplitIntoLines(received.data(), static_cast<int64_t>(received.size()), *lines_);
    }
  } else if (direction_ == tdSend && (line_source_ || !lookahead_.empty())) {
    SendLineSource(data);
  }
  if (data_timeout_ms_ > 0 && direction_ == tdSend && data.SocketHandler() != nullptr) {
    // Complete: the bytes still on their way are the client's to read at its
    // own pace after the close, as without a limit.
    LimitUnacknowledged(*data.SocketHandler()->SocketBinding(), 0);
  }
}

bool TQnDataChannelThread::IsBulkFile() const {
  return stream_ && stream_->Size() - stream_->Position() > kTransferChunkSize;
}

void TQnDataChannelThread::SendLineSource(TQnTCPConnection& data) {
  std::string block = std::move(lookahead_);
  if (line_source_error_) std::rethrow_exception(line_source_error_);
  if (!line_source_) {
    data.WriteText(block);
    return;
  }
  block.reserve(kLineBlockSize + 512);
  std::string line;
  while (line_source_->NextLine(line)) {
    block += line;
    block += "\r\n";
    if (block.size() >= kLineBlockSize) {
      data.WriteText(block);
      block.clear();
    }
  }
  data.WriteText(block);
}

void TQnDataChannelThread::FinishTransfer(bool succeeded) {
  std::lock_guard<std::mutex> lock(outcome_mutex_);
  // Halted before running_ clears: a StartTransfer that follows at once then
  // finds the thread halted and launches it again.
  Halt();
  struct EndRunning {
    TQnDataChannelThread& channel;
    ~EndRunning() {
      channel.running_ = false;
      channel.outcome_written_.notify_all();
      if (channel.transfer_end_signal_ != nullptr) channel.transfer_end_signal_->Raise();
    }
  } end_running{*this};
  if (abandoned_) return;
  try {
    control_.SendReply(succeeded ? success_reply_ : failure_reply_);
  } catch (const std::exception&) {
    // The control connection is gone; the thread ends on this error (reported
    // through OnThreadError) and the channel can carry no further transfer.
    broken_ = true;
    throw;
  }
}
