#include "ftp/ftp_server.h"

#include <chrono>

#include "ftp/ftp_arguments.h"
#include "ftp/ftp_reply_texts.h"
#include "net/io_handler_socket.h"
#include "net/tcp_connection.h"
#include "net/socket_handle.h"
#include "net/tls_context.h"
#include "platform/exceptions.h"
#include "platform/text.h"
#include "server/command.h"
#include "server/command_handler.h"

namespace {

// Bytes one receive of a session's command connection takes at most.
constexpr int kCommandReceiveSize = 512;

}  // namespace

std::string NotImplementedText(const char* word) {
  return StrFormat("\"%s\" Command not implemented.", word);
}

std::string SuccessfulText(const char* word) { return StrFormat("%s Command successful.", word); }

TQnFTPServer::TQnFTPServer() : user_settings_(std::make_shared<TQnUserSettings>()) {
  anonymous_accounts_.Add("anonymous");
  anonymous_accounts_.Add("ftp");
  anonymous_accounts_.Add("guest");
  SetDefaultPort(21);
  Greeting().SetCodeAndText(220, "QNT FTP Server ready.");
  SetSessionThreadClass(SessionThreadClassOf<TQnFTPServerThread>());
  ReplyUnknownCommand().SetCodeAndText(500, "Syntax error, command unrecognized.");
  ResourceLimitReply().SetCodeAndText(421, "Too many open connections, try again later.");
  IdleTimeoutReply().SetCodeAndText(421, "No command received in time, closing control connection.");
  DeadlineReply().SetCodeAndText(421, "No log-in in time, closing control connection.");
  RefusedAddressReply().SetCodeAndText(421, "Service not available, closing control connection.");
  SetAddressFilter(&address_guard_);
}

TQnFTPServer::~TQnFTPServer() {
  // An exception that left a destructor would end the program, so a failed switch-off is caught
  // here and the wait for the sessions is done directly.
  try {
    SetActive(false);
  } catch (const std::exception&) {
    // Their sockets are closed; the sessions read this server's settings and
    // events until they are gone, so they must end before the members do.
    SessionThreads().WaitUntilFewerThan(1);
  }
}

void TQnFTPServer::SetAnonymousAccounts(const TStringList* accounts) {
  if (accounts != nullptr) anonymous_accounts_.Assign(*accounts);
}

std::string TQnFTPServer::PassiveAddress() const {
  std::lock_guard<std::mutex> lock(passive_address_mutex_);
  return passive_address_;
}

void TQnFTPServer::SetPassiveAddress(std::string_view address) {
  std::lock_guard<std::mutex> lock(passive_address_mutex_);
  passive_address_ = address;
}

void TQnFTPServer::SetEmulateSystem(TQnFTPSystems system) {
  static constexpr const char* kDosType = "Windows 9x/NT.";
  static constexpr const char* kUnixType = "UNIX type: L8.";
  // Only the two standard texts follow the system. The default "WIN32" is neither, so it stays for
  // every value, while "unix type: l8." becomes "Windows 9x/NT." under ftpsDOS.
  if (SameText(system_type_, kDosType) || SameText(system_type_, kUnixType)) {
    switch (system) {
      case ftpsDOS:
        system_type_ = kDosType;
        break;
      case ftpsUNIX:
      case ftpsVAX:
        system_type_ = kUnixType;
        break;
      case ftpsOther:
        break;
    }
  }
  emulate_system_ = system;
}

std::shared_ptr<const TQnUserSettings> TQnFTPServer::UserSettings() const {
  std::lock_guard<std::mutex> lock(user_settings_mutex_);
  return user_settings_;
}

void TQnFTPServer::SetUserSettings(std::shared_ptr<const TQnUserSettings> settings) {
  RefreshRateLimits(*settings);
  {
    std::lock_guard<std::mutex> lock(user_settings_mutex_);
    user_settings_ = std::move(settings);
  }
  user_settings_generation_.fetch_add(1);
}

std::shared_ptr<const TQnAccountSettings> TQnFTPServer::AccountSettings(
    const TQnFTPServerThread& session) const {
  const std::shared_ptr<const TQnUserSettings> settings = UserSettings();
  return session.Context().Anonymous() ? settings->ForAnonymous()
                                       : settings->ForAccount(session.Context().User());
}

TQnServerSnapshot TQnFTPServer::Snapshot() {
  TQnServerSnapshot snapshot;
  {
    TQnThreadList::Locked locked = SessionThreads().LockList();
    snapshot.sessions.reserve(locked.Items().size());
    for (TQnThread* thread : locked.Items()) {
      const auto* session = static_cast<const TQnFTPServerThread*>(thread);
      snapshot.sessions.push_back(session->Context().Snapshot());
      snapshot.sessions.back().client_address = session->PeerIP();
    }
  }
  snapshot.logins_succeeded = counters_.logins_succeeded.load();
  snapshot.logins_failed = counters_.logins_failed.load();
  for (int direction = 0; direction < 2; ++direction) {
    snapshot.bytes[direction] = counters_.bytes[direction].load();
    for (int outcome = 0; outcome < 2; ++outcome) {
      snapshot.transfers[direction][outcome] = counters_.transfers[direction][outcome].load();
    }
  }
  for (int cause = 0; cause < kDataFailureCauseCount; ++cause) {
    snapshot.data_failures[cause] = counters_.data_failures[cause].load();
  }
  for (int outcome = 0; outcome < 2; ++outcome) {
    snapshot.tls_handshakes[outcome] = counters_.tls_handshakes[outcome].load();
  }
  snapshot.sessions_total = counters_.sessions_total.load();
  // The list before the total, so that the total never counts fewer.
  if (login_failure_memory_.MayBeBanned()) snapshot.bans = Bans();
  snapshot.bans_total = login_failure_memory_.BansImposed();
  return snapshot;
}

void TQnFTPServer::RevokeSessions(const std::function<bool(const TQnSessionSnapshot&)>& gone) {
  TQnThreadList::Locked locked = SessionThreads().LockList();
  for (TQnThread* thread : locked.Items()) {
    auto* session = static_cast<TQnFTPServerThread*>(thread);
    TQnSessionContext& context = session->Context();
    if (!gone(context.Snapshot())) continue;
    context.Revoke();
    // Woken as a kick wakes it: an idle session ends now, not at a next
    // command that may never come.
    if (session->PeerConnection() != nullptr) session->PeerConnection()->ShutdownReceive();
  }
}

void TQnFTPServer::SetUserAccounts(TQnUserManager* manager) {
  user_accounts_ = manager;
  // Asks the manager to report its own end, which arrives in Notification. Without this
  // user_accounts_ would be left dangling and the next PASS would call through it.
  if (manager != nullptr) manager->FreeNotification(this);
}

void TQnFTPServer::Notification(TQnBaseComponent* component, TOperation operation) {
  TQnTCPServer::Notification(component, operation);
  // Compared with the current manager, so the end of one that was replaced earlier does not clear
  // its successor.
  if (operation == TOperation::opRemove && component == user_accounts_) user_accounts_ = nullptr;
}

void TQnFTPServer::HandleConnect(TQnPeerThread* thread) {
  // A reply often follows another with no client data in between (150 then
  // 226); held back by coalescing, the second would wait for the client's
  // delayed acknowledgement.
  if (TQnIOHandlerSocket* handler = thread->PeerConnection()->SocketHandler()) {
    const int32_t one = 1;
    handler->SocketBinding()->SetOption(kLevelTcp, kOptionNoDelay, &one, sizeof(one));
    // Taken out of the stream, the urgent byte would be missing from the line
    // it belongs to: for a client that sends "ABOR" CR LF as urgent data, the
    // LF that ends it.
    handler->SocketBinding()->SetOption(kLevelSocket, kOptionOutOfBandInline, &one, sizeof(one));
  }
  // An idle session waits in a receive with this much room reserved in its input
  // buffer. Command lines are short, so a small block keeps ten thousand idle
  // sessions cheap; a longer line just takes more than one receive.
  thread->PeerConnection()->SetRecvBufferSize(kCommandReceiveSize);
  static_cast<TQnFTPServerThread*>(thread)->context_.SetIdentity(
      counters_.sessions_total.fetch_add(1) + 1, std::chrono::system_clock::now());
  if (implicit_tls_port_ != 0 && !StartImplicitTls(static_cast<TQnFTPServerThread&>(*thread))) {
    return;
  }
  StartLoginDeadline(thread);
  TQnTCPServer::HandleConnect(thread);
}

void TQnFTPServer::StartLoginDeadline(TQnPeerThread* thread) const {
  const int timeout = login_timeout_.load();
  if (timeout <= 0) return;
  thread->SetDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout));
}

bool TQnFTPServer::SessionBusy(TQnPeerThread* thread) {
  const TQnDataChannelThread* channel = static_cast<TQnFTPServerThread*>(thread)->DataChannel();
  // A session with no channel, or with one that is open but not yet transferring, does not count
  // as busy.
  return channel != nullptr && channel->TransferRunning();
}

bool TQnFTPServer::OvertakesHeldLines(const std::string& line, TQnPeerThread*) {
  const TQnCommandHandler* handler = HandlerFor(std::string(WithoutTelnetCommands(line)));
  return handler != nullptr &&
         (SameText(handler->Command(), "ABOR") || SameText(handler->Command(), "QUIT"));
}

bool TQnFTPServer::WaitsWhileBusy(const std::string& line, TQnPeerThread* thread) {
  if (!static_cast<TQnFTPServerThread*>(thread)->LoggedIn()) return false;
  const TQnCommandHandler* handler = HandlerFor(std::string(WithoutTelnetCommands(line)));
  return handler != nullptr && logged_in_handlers_.count(handler) != 0 &&
         !SameText(handler->Command(), "ABOR");
}

void TQnFTPServer::DispatchLine(const std::string& line, TQnPeerThread* thread) {
  const std::string_view command = WithoutTelnetCommands(line);
  if (command.empty()) return;
  auto& session = static_cast<TQnFTPServerThread&>(*thread);
  if (!KeepAccount(session)) return;
  // A client that starts its data connection's handshake as soon as it
  // connects may wait for the answer before it reads this command's reply.
  if (session.DataProtected() && session.DataChannel() != nullptr) {
    session.DataChannel()->AnswerEarlyHandshake(DataProtection(session));
  }
  if (command.size() == line.size()) {
    TQnTCPServer::DispatchLine(line, thread);
  } else {
    TQnTCPServer::DispatchLine(std::string(command), thread);
  }
}

bool TQnFTPServer::KeepAccount(TQnFTPServerThread& session) {
  TQnSessionContext& context = session.context_;
  // A running transfer is never cut: the account goes once it has ended.
  if (SessionBusy(&session)) return true;
  if (session.logged_in_ && context.Generation() != UserSettingsGeneration()) {
    const uint64_t generation = UserSettingsGeneration();
    std::shared_ptr<const TQnAccountSettings> account = AccountSettings(session);
    if (account->disabled) context.Revoke();
    context.Refresh(std::move(account), generation);
  }
  // HandleExecute ends a revoked session once this command is dropped.
  return !context.Revoked();
}

void TQnFTPServer::ShowDataChannelError(TQnThread&, const std::exception& error) {
  // Without a handler the error is dropped here.
  if (OnDataChannelError) {
    OnDataChannelError("Application Error", ErrorClassName(error) + ": " + error.what());
  }
}

TQnCommandHandler& TQnFTPServer::AddCommand(const char* word, TRoutine routine, int error_code,
                                            TQnWho who) {
  TQnCommandHandler& handler = CommandHandlers().Add();
  handler.SetCommand(word);
  handler.SetReplyExceptionCode(error_code);
  if (who == kLoggedIn) logged_in_handlers_.insert(&handler);
  handler.OnCommand = [this, routine, who](TQnCommand& command) {
    auto& session = static_cast<TQnFTPServerThread&>(command.Session());
    const TQnCurrentCommand current(session, command);
    if (who == kLoggedIn && !session.CheckLoggedIn(command)) return;
    (this->*routine)(session, command);
  };
  return handler;
}

TQnCommandHandler& TQnFTPServer::AddFixedReply(const char* word, int code, std::string_view text) {
  TQnCommandHandler& handler = CommandHandlers().Add();
  handler.SetCommand(word);
  // No OnCommand is set, so the reply is fixed when the table is built. The handler is returned so
  // that a caller can refine it, as the QUIT and HELP rows do.
  handler.ReplyNormal().SetCodeAndText(code, text);
  return handler;
}

void TQnFTPServer::InitCommandHandlers() {
  AddCommand("USER", &TQnFTPServer::CommandUSER, 0, kAnyone);
  AddCommand("PASS", &TQnFTPServer::CommandPASS, 0, kAnyone);
  AddFixedReply("ACCT", 202, NotImplementedText("ACCT"));
  AddCommand("CWD", &TQnFTPServer::CommandCWD, 550);
  AddCommand("CDUP", &TQnFTPServer::CommandCDUP, 550);
  AddFixedReply("SMNT", 250, "Requested file action okay, completed.");
  AddFixedReply("QUIT", 221, "Goodbye.").SetDisconnect(true);
  AddCommand("REIN", &TQnFTPServer::CommandREIN);
  AddCommand("PORT", &TQnFTPServer::CommandPORT);
  AddCommand("PASV", &TQnFTPServer::CommandPASV);
  AddCommand("TYPE", &TQnFTPServer::CommandTYPE);
  AddCommand("STRU", &TQnFTPServer::CommandSTRU);
  AddCommand("MODE", &TQnFTPServer::CommandMODE);
  AddCommand("RETR", &TQnFTPServer::CommandRETR, 550);
  AddCommand("STOR", &TQnFTPServer::CommandSTOR, 550);
  AddCommand("STOU", &TQnFTPServer::CommandSTOU, 550);
  AddCommand("APPE", &TQnFTPServer::CommandAPPE, 550);
  AddCommand("ALLO", &TQnFTPServer::CommandALLO);
  AddCommand("REST", &TQnFTPServer::CommandREST);
  AddCommand("RNFR", &TQnFTPServer::CommandRNFR);
  AddCommand("RNTO", &TQnFTPServer::CommandRNTO);
  AddCommand("ABOR", &TQnFTPServer::CommandABOR);
  AddCommand("DELE", &TQnFTPServer::CommandDELE);
  AddCommand("RMD", &TQnFTPServer::CommandRMD);
  AddCommand("MKD", &TQnFTPServer::CommandMKD);
  AddCommand("PWD", &TQnFTPServer::CommandPWD);
  AddCommand("LIST", &TQnFTPServer::CommandLIST);
  AddCommand("NLST", &TQnFTPServer::CommandNLST);
  AddCommand("SITE", &TQnFTPServer::CommandSITE);
  AddCommand("SYST", &TQnFTPServer::CommandSYST);
  AddCommand("STAT", &TQnFTPServer::CommandSTAT);
  if (extensions_ && help_reply_.Count() == 0) {
    AddCommand("HELP", &TQnFTPServer::CommandHELP, 0, kAnyone);
  } else {
    TQnCommandHandler& help = AddFixedReply("HELP", 214, "HELP Command");
    if (help_reply_.Count() > 0) help.ReplyNormal().SetText(help_reply_);
  }
  AddFixedReply("NOOP", 200, SuccessfulText("NOOP"));
  AddCommand("XMKD", &TQnFTPServer::CommandMKD);
  AddCommand("XRMD", &TQnFTPServer::CommandRMD);
  AddCommand("XPWD", &TQnFTPServer::CommandPWD);
  AddCommand("XCUP", &TQnFTPServer::CommandCDUP);
  AddCommand("FEAT", extensions_ ? &TQnFTPServer::CommandFeatureList : &TQnFTPServer::CommandFEAT,
             0, kAnyone);
  // Clients set their options right after FEAT, before log-in; no option of
  // the modern set opens anything.
  if (extensions_) {
    AddCommand("OPTS", &TQnFTPServer::CommandOptions, 0, kAnyone);
  } else {
    AddCommand("OPTS", &TQnFTPServer::CommandOPTS);
  }
  AddCommand("SIZE", &TQnFTPServer::CommandSIZE);
  if (extensions_) {
    InitExtensionCommands();
    AddExtendedAddressCommands();
  }
  AddTlsCommands();
}
