#ifndef QNT_FTP_FTP_SERVER_THREAD_H_
#define QNT_FTP_FTP_SERVER_THREAD_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ftp/ftp_machine_listing.h"
#include "ftp/session_context.h"
#include "platform/digest.h"
#include "server/peer_thread.h"
#include "server/thread.h"

class TQnCommand;
class TQnDataChannelThread;
class TQnFTPServer;
class TQnIOHandlerTLS;
class TQnRFCReply;

enum TQnLoginKind { lkNone, lkAnonymous, lkNamed };
enum TQnTransferType { ttAscii, ttImage };
enum TQnTransferMode { tmBlock, tmCompressed, tmStream };
enum TQnFileStructure { fsFile, fsRecord, fsPage };

// One FTP session: the client's login state, current directory, transfer
// settings, pending REST and RNFR values and its data channel, on top of the
// peer thread that serves the control connection.
//
// Threads: the fields are read and written only on the session's own thread
// (its command handlers and the application's event handlers, which may use
// them freely). The data channel runs on a thread of its own and never touches
// them.
class TQnFTPServerThread : public TQnPeerThread {
 public:
  TQnFTPServerThread() = default;
  // Discards the data channel (nothing when it is already gone).
  ~TQnFTPServerThread() override;

  // --- session state (read) ---------------------------------------------------
  TQnLoginKind LoginKind() const { return login_kind_; }
  bool LoggedIn() const { return logged_in_; }
  // Byte count of the last ALLO.
  int32_t ReservedSize() const { return reserved_size_; }
  // The current directory in FTP form ("/" separators once the application's
  // after-login handler has set it). The application may set it at log-in.
  const std::string& CurrentDir() const { return current_dir_; }
  void SetCurrentDir(std::string_view directory) { current_dir_ = directory; }
  TQnTransferType TransferType() const { return transfer_type_; }
  TQnTransferMode TransferMode() const { return transfer_mode_; }
  // The port of the last PORT; also the port PASV listens on.
  int32_t TransferPort() const { return transfer_port_; }
  TQnFileStructure FileStructure() const { return file_structure_; }
  // The prepared data channel, owned by the session, or none.
  TQnDataChannelThread* DataChannel() const { return data_channel_.get(); }
  // The user's home directory, for the application only.
  const std::string& HomeDir() const { return home_dir_; }
  void SetHomeDir(std::string_view directory) { home_dir_ = directory; }
  // The name given to USER. The setter is for callers that make a session
  // without a client (tests of the application's handlers); USER sets it.
  const std::string& Username() const { return username_; }
  void SetUsername(std::string_view name) { username_ = name; }
  // Byte offset of the last REST, consumed by the next RETR that gets a stream
  // and by the next STOR, STOU or APPE.
  int64_t RestartOffset() const { return restart_offset_; }
  // The name of the last RNFR.
  const std::string& RenameFrom() const { return rename_from_; }
  // The facts MLST and MLSD show (TQnMlstFact bits), as OPTS MLST chose them.
  unsigned MlstFacts() const { return mlst_facts_; }
  // Failed PASS so far in this session; neither USER nor REIN resets it.
  int LoginFailures() const { return login_failures_; }
  // Whether EPSV ALL was given: from then on only EPSV sets up data connections.
  bool EpsvAll() const { return epsv_all_; }
  // The algorithm of HASH, as OPTS HASH chose it (SHA-256).
  TDigestAlgorithm HashAlgorithm() const { return hash_algorithm_; }

  // --- TLS (read) ----------------------------------------------------------------
  // The control connection runs TLS (AUTH TLS succeeded); REIN keeps it.
  bool TlsActive() const { return control_tls_ != nullptr; }
  // PBSZ was accepted.
  bool ProtectionBufferSet() const { return protection_buffer_set_; }
  // PROT P: data connections run TLS.
  bool DataProtected() const { return data_protected_; }

  // The FTP server of the session's connection; none once the connection is
  // released.
  TQnFTPServer* FTPServer() const;

  // Who the client is, its account, home and rights, what it moved: the one
  // home of that state, which file handlers ask (see TQnSessionContext for
  // which thread may use what).
  TQnSessionContext& Context() { return context_; }
  const TQnSessionContext& Context() const { return context_; }

  // --- replies ------------------------------------------------------------------
  // Sends `reply` on the control connection at once. During a command this is
  // the command's reply (TQnCommand::SendNow): the command then adds none of its
  // own, so an application event handler that answers the client through this
  // operation gives the command's only reply. Outside a command it is written as
  // it stands. Raises the connection's errors. Session thread only.
  void SendReplyNow(const TQnRFCReply& reply);
  // Whether the command being handled has already sent its reply.
  bool CommandAnswered() const;

  // --- operations of the commands -------------------------------------------------
  // The login guard the command table runs before every command that needs a
  // log-in. Not logged in: sets the command's reply to 530 "Not logged in." and
  // answers false; else true. (During a transfer such a command never gets
  // here: the server holds its line until the outcome reply is out,
  // TQnFTPServer::WaitsWhileBusy.)
  bool CheckLoggedIn(TQnCommand& command);
  // Back to the state of a new session (CurrentDir "/", TransferMode tmStream);
  // the data channel and the TLS state (the control connection's TLS, PBSZ and
  // PROT) stay as they are.
  void ResetSession();
  // Replaces any channel by a new, halted one: passive (listening on the
  // control connection's local address) or active (connecting out from a port
  // the system chooses). An idle channel is renewed in place and keeps its
  // thread (DataChannel stays the same object); a running or ended one is
  // discarded first.
  void PrepareDataChannel(bool passive);
  // Ends and frees the channel, if any: a running transfer is interrupted
  // first, and writes no outcome reply then. Waits for the channel's thread.
  void DiscardDataChannel();
  // Interrupts a running transfer and waits until it has written its failure
  // reply (426). Returns whether a transfer was running.
  bool AbortTransfer();
  // Waits until a running transfer has written its outcome reply.
  void FinishTransfer();

 protected:
  // Discards the data channel before the inherited step releases the control
  // connection, so the channel never writes to a connection that is gone.
  void ReleaseResources() override;

 private:
  friend class TQnFTPServer;
  friend class TQnCurrentCommand;

  TQnLoginKind login_kind_ = lkNone;
  bool logged_in_ = false;
  int32_t reserved_size_ = 0;
  std::string current_dir_;
  TQnTransferType transfer_type_ = ttAscii;
  TQnTransferMode transfer_mode_ = tmBlock;
  int32_t transfer_port_ = 0;
  TQnFileStructure file_structure_ = fsFile;
  TQnThreadPtr<TQnDataChannelThread> data_channel_;
  std::string home_dir_;
  std::string username_;
  int64_t restart_offset_ = 0;
  std::string rename_from_;
  unsigned mlst_facts_ = kAllMlstFacts;
  int login_failures_ = 0;
  TQnIOHandlerTLS* control_tls_ = nullptr;  // the control connection's handler, or none
  bool protection_buffer_set_ = false;
  bool data_protected_ = false;
  bool epsv_all_ = false;
  // What the last PASV or EPSV told the client to connect to (ADDRESS:PORT),
  // for the operator when it never came; empty after PORT and EPRT.
  std::string passive_told_;
  TQnSessionContext context_;
  TDigestAlgorithm hash_algorithm_ = TDigestAlgorithm::kSha256;
  // The first and last byte of the next HASH (RANG), or none: the whole file.
  std::optional<std::pair<int64_t, int64_t>> hash_range_;
  std::string passive_address_told_;  // the last one OnPassiveAddress reported

  // The command being handled by one of the server's routines, or none.
  TQnCommand* current_command_ = nullptr;
};

// Marks `command` as the one `session` is handling for the lifetime of the
// object, so that SendReplyNow answers it. The end of the outermost one
// releases a passive listener the command held (ReleaseHold of the data
// channel). Session thread.
class TQnCurrentCommand {
 public:
  TQnCurrentCommand(TQnFTPServerThread& session, TQnCommand& command);
  ~TQnCurrentCommand();
  TQnCurrentCommand(const TQnCurrentCommand&) = delete;
  TQnCurrentCommand& operator=(const TQnCurrentCommand&) = delete;

 private:
  TQnFTPServerThread& session_;
  TQnCommand* previous_;
};

#endif  // QNT_FTP_FTP_SERVER_THREAD_H_
