// PORT, PASV and ABOR (the data channel) and RETR, STOR, STOU, APPE, REST and
// ALLO (file transfers).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string_view>
#include <utility>

#include "ftp/data_channel_thread.h"
#include "ftp/ftp_arguments.h"
#include "ftp/ftp_reply_texts.h"
#include "ftp/ftp_server.h"
#include "net/io_handler_socket.h"
#include "net/io_handler_tls.h"
#include "net/socket_handle.h"
#include "platform/digest.h"
#include "platform/digest_stream.h"
#include "platform/exceptions.h"
#include "platform/text.h"
#include "server/command.h"
#include "server/command_handler.h"
#include "stack/text_helpers.h"

namespace {

constexpr const char* kOpeningText = "File status okay; about to open data connection.";
constexpr const char* kLocalErrorText = "Requested action aborted: local error in processing.";
constexpr const char* kInvalidRestText = "Requested action not taken: invalid REST parameter.";
// PORT may not name a port below this one (RFC 2577).
constexpr int kFirstUnprivilegedPort = 1024;
// STOU names are "Tmp" and a number below this bound.
constexpr int kUniqueNameCount = 192;

TQnSocketHandle& ControlBinding(TQnFTPServerThread& session) {
  return *session.PeerConnection()->SocketHandler()->SocketBinding();
}

// An optional sign and decimal digits, however many there are.
bool IsDecimalNumber(std::string_view text) {
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

void TQnFTPServer::CommandPORT(TQnFTPServerThread& session, TQnCommand& command) {
  if (!CheckIPv4DataCommand(session, command)) return;
  std::string host;
  int port = 0;
  if (!ParsePortArgument(command.ArgumentText(), host, port)) {
    command.ResultReply().SetCodeAndText(501, "Syntax error in parameters or arguments.");
    return;
  }
  if (!CheckActiveTarget(session, command, host, port)) return;
  session.transfer_port_ = port;
  session.PrepareDataChannel(false);
  session.DataChannel()->SetDataEndpoint(host, port);
  command.ResultReply().SetCodeAndText(200, SuccessfulText("PORT"));
}

bool TQnFTPServer::CheckActiveTarget(TQnFTPServerThread& session, TQnCommand& command,
                                     const std::string& host, int port) {
  const TQnSocketHandle& control = ControlBinding(session);
  // A data connection only ever goes back to the client itself, so PORT and
  // EPRT cannot aim this server at a third host.
  if (host != control.RemoteIP()) {
    command.ResultReply().SetCodeAndText(
        500, StrFormat("Illegal %s command: the host is not the client's address.",
                       UpperCase(command.Handler().Command()).c_str()));
    return false;
  }
  // Nor at a well-known service of the client's host, or at this server's own
  // control port, which would take a file's bytes for commands (RFC 2577).
  if (port < kFirstUnprivilegedPort || port == control.Port()) {
    command.ResultReply().SetCodeAndText(504, "Command not implemented for that parameter.");
    return false;
  }
  return true;
}

void TQnFTPServer::CommandPASV(TQnFTPServerThread& session, TQnCommand& command) {
  if (!CheckIPv4DataCommand(session, command)) return;
  std::string address = PassiveReplyAddress(session);
  if (address.empty()) {
    command.ResultReply().SetCodeAndText(425, "Can't open data connection.");
    return;
  }
  int port = session.transfer_port_;
  if (!OpenPassiveChannel(session, command, port)) return;
  session.passive_told_ = StrFormat("%s:%d", address.c_str(), port);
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
  // With a port range set, only its ports are open to clients, so the port of
  // an earlier PORT is not taken then.
  const bool range = passive_port_min_ != 0;
  const int wanted_port = range ? 0 : port;
  channel.SetDataEndpoint(local_ip, wanted_port);
  if (range) channel.SetPassivePortRange(passive_port_min_, passive_port_max_);
  channel.SetPassiveListeners(&passive_listeners_);
  try {
    try {
      port = channel.StartListening();
    } catch (const EQnCouldNotBindSocket&) {
      // The port of an earlier PORT (a port of the client's) may well be taken
      // here; any port serves a passive connection.
      if (wanted_port == 0) throw;
      channel.SetDataEndpoint(local_ip, 0);
      port = channel.StartListening();
    }
  } catch (const EQnException& error) {
    // A passive port that cannot be opened fails this command, not the session.
    session.DiscardDataChannel();
    if (range && dynamic_cast<const EQnCanNotBindPortInRange*>(&error) != nullptr) {
      address_guard_.TellRefusal(
          session.PeerIP(), "passive",
          StrFormat("Passive port for %s at %s refused: no port of [Passive] PortMin-PortMax "
                    "(%d-%d) free, or the address holds half of them",
                    session.context_.Shown().c_str(), session.PeerIP().c_str(),
                    passive_port_min_.load(), passive_port_max_.load()));
    }
    command.ResultReply().SetCodeAndText(425, "Can't open data connection.");
    return false;
  }
  session.passive_told_ = StrFormat("%s:%d", local_ip.c_str(), port);
  return true;
}

void TQnFTPServer::CommandABOR(TQnFTPServerThread& session, TQnCommand& command) {
  if (session.AbortTransfer()) {
    command.ResultReply().SetCodeAndText(226, "Closing data connection.");
  } else {
    command.ResultReply().SetCodeAndText(200, SuccessfulText("ABOR"));
  }
}

bool TQnFTPServer::CheckDataChannel(TQnFTPServerThread& session, TQnCommand& command) {
  if (!CheckTlsData(session, command)) return false;
  if (session.DataChannel() != nullptr && session.DataChannel()->HoldForTransfer()) return true;
  command.ResultReply().SetCodeAndText(425, "Can't open data connection.");
  return false;
}

void TQnFTPServer::StartChannelTransfer(TQnFTPServerThread& session, TQnCommand& command,
                                        TQnTransferDirection direction, int code) {
  TQnDataChannelThread& channel = *session.DataChannel();
  channel.SuccessReply().SetCodeAndText(226, "Closing data connection.");
  channel.FailureReply().SetCodeAndText(426, "Data connection closed abnormally.");
  channel.SetProtection(DataProtection(session));
  // The client's next data connection resumes with a ticket that comes with
  // this reply (it uses each ticket once, and reads no data connection it
  // uploads on).
  if (session.DataProtected() && session.control_tls_ != nullptr) {
    session.control_tls_->IssueTicket();
  }
  TQnSessionContext& context = session.context_;
  if (!context.Busy()) {
    // A listing: the file transfers said what they move before.
    context.StartListing();
    channel.SetTransferEndHandler([&context](int64_t, bool) { context.EndListing(); });
  }
  channel.DataConnection().OnWork = [&context](TQnComponent*, TWorkMode, int64_t count) {
    context.SetTransferBytes(count);
  };
  WatchDataFailures(session);
  command.ResultReply().SetCodeAndText(code, kOpeningText);
  // A client that is already connected is taken before the preliminary reply,
  // so that the data can follow that reply at once.
  channel.TakeWaitingClient();
  command.SendNow();
  channel.StartTransfer(direction);
}

void TQnFTPServer::CommandRETR(TQnFTPServerThread& session, TQnCommand& command) {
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
  const int64_t size = stream->Size() - offset;
  session.DataChannel()->SetPayload(std::move(stream));
  session.DataChannel()->SetRateLimits(RateLimitsFor(session, tdSend));
  RecordTransferEnd(session, path, tdSend, size);
  StartChannelTransfer(session, command, tdSend, 150);
}

void TQnFTPServer::CommandSTOR(TQnFTPServerThread& session, TQnCommand& command) {
  Store(session, command, false);
}

void TQnFTPServer::CommandAPPE(TQnFTPServerThread& session, TQnCommand& command) {
  Store(session, command, true);
}

void TQnFTPServer::Store(TQnFTPServerThread& session, TQnCommand& command, bool append) {
  // A pending REST belongs to this upload whatever becomes of it; APPE writes
  // at the end regardless.
  const int64_t offset = std::exchange(session.restart_offset_, 0);
  const std::string path = ResolvePath(session.current_dir_, command.ArgumentText(), "/");
  if (!OnStoreFile) {
    command.ResultReply().SetCodeAndText(550, NotImplementedText(append ? "APPE" : "STOR"));
    return;
  }
  if (!CheckDataChannel(session, command)) return;
  const bool resume = !append && offset > 0;
  if (resume && !CanResumeAt(session, path, offset)) {
    command.ResultReply().SetCodeAndText(554, kInvalidRestText);
    return;
  }
  std::unique_ptr<TStream> stream;
  // A resumed upload keeps the file's first bytes, so the file is opened as
  // for APPE, without emptying it.
  OnStoreFile(session, path, append || resume, stream);
  if (resume && stream && stream->Size() < offset) {
    command.ResultReply().SetCodeAndText(554, kInvalidRestText);
    return;
  }
  StoreFile(session, command, path, std::move(stream), append, resume ? offset : 0);
}

bool TQnFTPServer::CanResumeAt(TQnFTPServerThread& session, const std::string& path,
                               int64_t offset) {
  // Asked before the store event, so that an offset past the end creates
  // nothing; without a size event the stream itself is measured.
  if (!OnGetFileSize) return true;
  int64_t size = -1;
  OnGetFileSize(session, path, size);
  return size >= offset;
}

void TQnFTPServer::CommandSTOU(TQnFTPServerThread& session, TQnCommand& command) {
  session.restart_offset_ = 0;  // a pending REST is spent on this upload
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
  std::string path;
  for (int i = 0; i < kUniqueNameCount && !stream && !session.CommandAnswered(); ++i) {
    const std::string name = StrFormat("Tmp%d", (first + i) % kUniqueNameCount);
    path = ResolvePath(session.current_dir_, name, "/");
    OnStoreUniqueFile(session, path, stream);
  }
  StoreFile(session, command, path, std::move(stream), false, 0);
}

void TQnFTPServer::StoreFile(TQnFTPServerThread& session, TQnCommand& command,
                             const std::string& path, std::unique_ptr<TStream> stream,
                             bool append, int64_t offset) {
  if (session.CommandAnswered()) return;
  if (!stream) {
    command.ResultReply().SetCodeAndText(550, kLocalErrorText);
    return;
  }
  // The reservation of ALLO is not applied as a size in advance: an upload
  // that fails before its data arrives would leave that many zero bytes. Here
  // a larger size would be a hole in the file in any case, no reserved space.
  stream->SetPosition(append ? stream->Size() : offset);
  std::shared_ptr<TDigest> receipt;
  if (upload_receipt_) {
    receipt = std::make_shared<TDigest>(TDigestAlgorithm::kSha256);
    stream = std::make_unique<TDigestStream>(std::move(stream), receipt);
  }
  session.DataChannel()->SetPayload(std::move(stream));
  session.DataChannel()->SetRateLimits(RateLimitsFor(session, tdReceive));
  // ALLO, when given, says how large the upload is to be.
  RecordTransferEnd(session, path, tdReceive,
                    session.reserved_size_ > 0 ? session.reserved_size_ : -1, std::move(receipt));
  StartChannelTransfer(session, command, tdReceive, 150);
}

void TQnFTPServer::RecordTransferEnd(TQnFTPServerThread& session, const std::string& path,
                                     TQnTransferDirection direction, int64_t size,
                                     std::shared_ptr<TDigest> receipt) {
  TQnSessionContext& context = session.context_;
  context.StartTransfer(path, direction, size);
  // Everything the record needs from the session is copied now: the channel
  // thread that ends the transfer touches only the context's published part,
  // which outlives the channel.
  TQnTransferRecord record;
  if (OnTransferEnd) {
    record.file_name = path;
    record.direction = direction;
    record.type = session.transfer_type_;
    record.client_ip = ControlBinding(session).RemoteIP();
    record.user_name = session.username_;
    record.home_dir = session.home_dir_;
    record.login_kind = session.login_kind_;
  }
  const auto start = std::chrono::steady_clock::now();
  TQnDataChannelThread* channel = session.DataChannel();
  channel->SetTransferEndHandler([this, &context, direction, record = std::move(record), start,
                                  channel, receipt = std::move(receipt)](int64_t bytes,
                                                                         bool succeeded) mutable {
    context.EndTransfer(direction, bytes);
    counters_.transfers[direction][succeeded ? 1 : 0].fetch_add(1);
    counters_.bytes[direction].fetch_add(bytes);
    if (receipt) {
      // The stream, and with it the file, is closed by now: the digest is of
      // everything the file took.
      record.sha256 = receipt->HexValue();
      if (succeeded) {
        channel->SuccessReply().SetCodeAndText(
            226, StrFormat("Transfer complete: %lld bytes, SHA-256 %s",
                           static_cast<long long>(receipt->Bytes()), record.sha256.c_str()));
      }
    }
    if (!OnTransferEnd) return;
    record.bytes = bytes;
    record.completed = succeeded;
    record.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    OnTransferEnd(record);
  });
}

void TQnFTPServer::CommandREST(TQnFTPServerThread& session, TQnCommand& command) {
  // Accepted, a number that is no offset (negative, or beyond 64 bits) would
  // leave the next STOR a plain one, which empties the file the client means
  // to resume. Blanks around the number do not make it another one.
  const std::string text = Trim(command.ArgumentText());
  int64_t offset = 0;
  // 64 bits: files beyond 2 GiB resume too.
  if (IsDecimalNumber(text) && !ParseDecimalArgument(text, 0, INT64_MAX, offset)) {
    session.restart_offset_ = 0;
    command.ResultReply().SetCodeAndText(501, "Syntax error in parameters or arguments.");
    return;
  }
  session.restart_offset_ = offset;
  command.ResultReply().SetCodeAndText(350, "Requested file action pending further information.");
}

void TQnFTPServer::CommandALLO(TQnFTPServerThread& session, TQnCommand& command) {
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
