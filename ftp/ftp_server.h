#ifndef QNT_FTP_FTP_SERVER_H_
#define QNT_FTP_FTP_SERVER_H_

#include <chrono>
#include <cstdint>
#include <ctime>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "ftp/account_rate_limits.h"
#include "ftp/address_guard.h"
#include "ftp/data_channel_thread.h"
#include "ftp/ftp_list_item.h"
#include "ftp/ftp_list_source.h"
#include "ftp/ftp_listing_filter.h"
#include "ftp/ftp_listing_stream.h"
#include "ftp/ftp_server_thread.h"
#include "ftp/server_counters.h"
#include "ftp/login_failure_memory.h"
#include "ftp/passive_listeners.h"
#include "ftp/transfer_record.h"
#include "ftp/user_manager.h"
#include "ftp/user_settings.h"
#include "platform/digest.h"
#include "platform/stream.h"
#include "platform/string_list.h"
#include "server/tcp_server.h"
#include "stack/network_list.h"

class TQnCommand;
class TQnCommandHandler;
class TQnFTPServer;
class TQnTLSContext;

// Which system the server imitates: the path delimiter of CWD and CDUP, the
// listing style and the SITE text.
enum TQnFTPSystems { ftpsOther, ftpsDOS, ftpsUNIX, ftpsVAX };

// --- events (all optional; all run on the thread of the session that received
// the command, ASender being that session unless noted) -----------------------
// PASS when no UserAccounts is set: set AAuthenticated (False on entry) to admit.
using TOnUserLoginEvent =
    std::function<void(TQnFTPServerThread& ASender, const std::string& AUsername,
                       const std::string& APassword, bool& AAuthenticated)>;
// After every PASS that refuses a log-in (530, or 421 for the last allowed
// failure), before its reply: AUsername is the name the client gave. The
// password is not handed on.
using TOnUserLoginFailedEvent =
    std::function<void(TQnFTPServerThread& ASender, const std::string& AUsername)>;
// After every PASS whose password matched an account that is not disabled;
// may set CurrentDir/HomeDir and opens the session's home (Context). A reply
// it sends itself (SendReplyNow, 530) refuses the log-in.
using TOnAfterUserLoginEvent = std::function<void(TQnFTPServerThread& ASender)>;
// CWD/CDUP/XCUP (VDirectory out: the new CurrentDir), MKD/XMKD, RMD/XRMD.
using TOnDirectoryEvent = std::function<void(TQnFTPServerThread& ASender, std::string& VDirectory)>;
// DELE: the argument as the client sent it.
using TOnFileEvent = std::function<void(TQnFTPServerThread& ASender, const std::string& APathName)>;
// RNTO: the RNFR argument and the RNTO argument, as sent.
using TOnRenameFileEvent =
    std::function<void(TQnFTPServerThread& ASender, const std::string& ARenameFromFile,
                       const std::string& ARenameToFile)>;
// SIZE: VFileSize is -1 on entry; a negative value left there means failure.
using TOnGetFileSizeEvent = std::function<void(TQnFTPServerThread& ASender,
                                               const std::string& AFilename, int64_t& VFileSize)>;
// MDTM: VFileTime is none on entry; the handler sets the last-write time of the
// file AFilename (seconds since 1970-01-01 UTC), or leaves none when there is
// no such file (a folder included).
using TOnGetFileTimeEvent = std::function<void(
    TQnFTPServerThread& ASender, const std::string& AFilename, std::optional<std::time_t>& VFileTime)>;
// MFMT: sets the last-write time of AFilename to AFileTime (seconds since
// 1970-01-01 UTC); VDone is False on entry and set to True on success.
using TOnSetFileTimeEvent = std::function<void(TQnFTPServerThread& ASender,
                                               const std::string& AFilename,
                                               std::time_t AFileTime, bool& VDone)>;
// LIST/NLST/STAT: add one entry per item of APath (FTP form, ending with the
// separator) to ADirectoryListing, in the order they are to be listed.
using TOnListDirectoryEvent = std::function<void(
    TQnFTPServerThread& ASender, const std::string& APath, TQnFTPListItems& ADirectoryListing)>;
// LIST/NLST/MLSD/MLST/STAT, when assigned (in place of OnListDirectory): hand
// back in VSource
// (none on entry) a source of the entries of APath, which the listing reads one
// at a time while it is sent, possibly on the data channel's thread; none gives
// an empty listing.
using TOnOpenDirectoryListingEvent =
    std::function<void(TQnFTPServerThread& ASender, const std::string& APath,
                       std::unique_ptr<TQnFTPListSource>& VSource)>;
// Listing lines under ftpsOther; ASender is the server.
using TQnOnGetCustomListFormat =
    std::function<void(TQnFTPServer& ASender, TQnFTPListItem& AItem, std::string& VText)>;
// RETR: VStream is none on entry; hand back a readable stream or leave none.
// The engine owns a stream handed back and frees it after the transfer.
using TOnRetrieveFileEvent = std::function<void(
    TQnFTPServerThread& ASender, const std::string& AFileName, std::unique_ptr<TStream>& VStream)>;
// HASH and the X* checksum commands: VStream is none on entry; hand back a
// readable stream on AFileName, opened as for a download (the same lock), or
// leave none. The engine reads the part it digests and frees the stream
// before it replies. An error raised answers 450 with its message.
using TOnHashFileEvent = std::function<void(
    TQnFTPServerThread& ASender, const std::string& AFileName, std::unique_ptr<TStream>& VStream)>;
// STOR/APPE (AAppend True for APPE): VStream none on entry; hand back a
// writable stream (for APPE one holding the existing content) or leave none.
using TOnStoreFileEvent =
    std::function<void(TQnFTPServerThread& ASender, const std::string& AFileName, bool AAppend,
                       std::unique_ptr<TStream>& VStream)>;
// STOU: create AFileName as a NEW file and hand back a writable stream on it.
// When a file or folder of that name already exists, leave VStream none and
// send no reply: the engine then tries another name. The existence test and
// the creation must be one step (an exclusive create), so that two STOUs
// racing for one name never share or replace a file.
using TOnStoreUniqueFileEvent = std::function<void(
    TQnFTPServerThread& ASender, const std::string& AFileName, std::unique_ptr<TStream>& VStream)>;
// An error that ended a data channel's thread (its outcome reply could not be
// written), for the operator: ACaption "Application Error", AText naming the
// error's class and message. Runs on the channel's thread; the handler must
// not block on the window thread.
using TOnDataChannelErrorEvent =
    std::function<void(const std::string& ACaption, const std::string& AText)>;
// A data connection failed for a cause the server can name: `AText` says so in
// one sentence for the operator, with the session's user and address. Runs on
// the data channel's thread (or the session's) and must not wait for the
// window thread.
using TOnDataConnectionFailedEvent =
    std::function<void(TQnDataFailureCause ACause, const std::string& AText)>;
// The end of a file transfer (RETR, STOR, STOU, APPE), finished or failed:
// called once its data connection has closed, before its outcome reply goes
// out. Runs on the data channel's thread (or the session's), never on the
// window thread, and must not wait for it; an error it raises goes to
// OnDataChannelError and the client still gets its reply. Unassigned, nothing
// of a transfer is recorded.
using TOnTransferEndEvent = std::function<void(const TQnTransferRecord& ARecord)>;
// PASV told the client AAddress, which is not the control connection's local
// address (PassiveAddress for a client outside LocalNetworks): once per
// session, and again only when the address told changes.
using TOnPassiveAddressEvent =
    std::function<void(TQnFTPServerThread& ASender, const std::string& AAddress)>;

// The FTP control-protocol engine: a TCP server whose sessions are
// TQnFTPServerThread objects and whose command table implements the FTP
// command set. It touches no file itself: every file operation goes to the
// application through the events above, and the engine turns the outcome into
// numbered replies. An event handler that fails may answer the client itself
// with TQnFTPServerThread::SendReplyNow; that reply is then the command's only
// one.
//
// Threads: settings and events are set on the owner's thread before the server
// is switched on and only read afterwards, by all sessions at once; the
// settings a reload changes (AllowAnonymousLogin, the passive ports and
// address, DataTimeout, MaxLoginFailures, the TLS certificate and policy, the
// user settings) may be set by any thread at any time.
class TQnFTPServer : public TQnTCPServer {
 public:
  // DefaultPort 21, Greeting 220 "QNT FTP Server ready.", ReplyUnknownCommand
  // 500 "Syntax error, command unrecognized.", sessions of TQnFTPServerThread,
  // and the defaults of the settings below.
  TQnFTPServer();
  // Switches the server off (waiting for every session, whose data channels end
  // with them) before the settings and events the sessions use are freed.
  ~TQnFTPServer() override;

  // --- settings -----------------------------------------------------------------
  // USER may name an account of AnonymousAccounts (False).
  bool AllowAnonymousLogin() const { return allow_anonymous_login_; }
  void SetAllowAnonymousLogin(bool allow) { allow_anonymous_login_ = allow; }
  // Names that count as anonymous, letter case ignored ("anonymous", "ftp",
  // "guest"). The setter copies the lines; nullptr changes nothing.
  TStringList& AnonymousAccounts() { return anonymous_accounts_; }
  void SetAnonymousAccounts(const TStringList* accounts);
  // An anonymous password must contain "@" or "." (True).
  bool AnonymousPassStrictCheck() const { return anonymous_pass_strict_check_; }
  void SetAnonymousPassStrictCheck(bool strict) { anonymous_pass_strict_check_ = strict; }
  // Stored only (20); active data connections use a port the system chooses.
  int32_t DefaultDataPort() const { return default_data_port_; }
  void SetDefaultDataPort(int32_t port) { default_data_port_ = port; }
  // ftpsDOS by default. The setter rewrites a SystemType of "Windows 9x/NT." or
  // "UNIX type: L8." (letter case ignored) to match the new value (not for
  // ftpsOther); any other SystemType is kept.
  TQnFTPSystems EmulateSystem() const { return emulate_system_; }
  void SetEmulateSystem(TQnFTPSystems system);
  // Lines of the HELP reply, taken when the command table is built (empty).
  TStringList& HelpReply() { return help_reply_; }
  void SetHelpReply(const TStringList& lines) { help_reply_.Assign(lines); }
  // The account store of PASS, or none. Not owned; forgotten when it is freed.
  TQnUserManager* UserAccounts() const { return user_accounts_; }
  void SetUserAccounts(TQnUserManager* manager);
  // The text of the SYST reply ("WIN32").
  const std::string& SystemType() const { return system_type_; }
  void SetSystemType(std::string_view type) { system_type_ = type; }
  // The ports passive listeners take, PassivePortMin to PassivePortMax; both 0
  // (the default): a free port of the dynamic range 49152-65535. With a range
  // set, a PASV whose range is exhausted answers 425, and so does one of a
  // client address whose sessions already listen on half the range (at least
  // one port).
  int PassivePortMin() const { return passive_port_min_; }
  int PassivePortMax() const { return passive_port_max_; }
  void SetPassivePortRange(int minimum, int maximum) {
    passive_port_min_ = minimum;
    passive_port_max_ = maximum;
  }
  // The IPv4 address told in 227 replies, for a server behind NAT; the
  // listener still binds the control connection's local address. Empty (the
  // default): that local address. A host name is looked up at each PASV, so
  // a name that follows a changing address stays right; when it does not
  // resolve, PASV answers 425 and OnWarning says why. Any thread (a reload).
  std::string PassiveAddress() const;
  void SetPassiveAddress(std::string_view address);
  // Clients of these networks are told the control connection's local
  // address even when PassiveAddress is set: they reach the server without
  // the NAT (empty, the default: no client).
  const TQnNetworkList& LocalNetworks() const { return local_networks_; }
  void SetLocalNetworks(TQnNetworkList networks) { local_networks_ = std::move(networks); }
  // The external address a router that forwards the ports reported; told
  // like PassiveAddress when that is empty (empty, the default: none). Any
  // thread, at any time: it follows the router as the address changes.
  std::string RouterAddress() const;
  void SetRouterAddress(std::string address);
  // How long a passive transfer waits for the client's connection, in ms
  // (60000); it then fails with 426. A passive listener that no transfer
  // command took within as long (or DataTimeout, when shorter) is closed, and
  // a transfer command after that answers 425.
  int PassiveWaitTime() const { return passive_wait_time_; }
  void SetPassiveWaitTime(int milliseconds) { passive_wait_time_ = milliseconds; }
  bool Extensions() const { return extensions_; }
  void SetExtensions(bool on) { extensions_ = on; }
  // The longest a data transfer may move no byte, in ms; it then fails with
  // 426 and releases its file. It also bounds the passive wait. 0: no limit.
  int DataTimeout() const { return data_timeout_; }
  void SetDataTimeout(int milliseconds) { data_timeout_ = milliseconds; }
  // Failed PASS a session may make (0: no limit and no delay). Each failure
  // is answered only after a pause that doubles from kFirstLoginFailureDelay
  // within the session, whatever USER names in between; the last allowed one
  // is answered 421 and ends the session. The failures of each client address
  // are remembered for kLoginFailureWindow beyond its sessions: once an address
  // has made MaxLoginFailures within it, every PASS of its sessions, a good one
  // too, is answered after the delay its next failure would get, one after
  // another across its sessions (TQnLoginFailureMemory).
  int MaxLoginFailures() const { return max_login_failures_; }
  // How long a session may take from its greeting (or REIN) to a successful
  // log-in, in ms, however it fills the time; then 421 and the close. 0 (the
  // default): no limit but IdleTimeout.
  int LoginTimeout() const { return login_timeout_; }
  void SetLoginTimeout(int milliseconds) { login_timeout_ = milliseconds; }
  // The bytes a second that all downloads (RETR) / uploads (STOR, STOU, APPE)
  // of the server move together at most, shared fairly between them; 0 (the
  // default): no limit, and transfers move at full speed. A change reaches
  // running transfers that the limit already held from their next block on;
  // a limit set where there was none holds from the next transfer. Any
  // thread.
  int64_t DownloadRate() const { return download_limit_->Rate(); }
  void SetDownloadRate(int64_t bytes_per_second) { download_limit_->SetRate(bytes_per_second); }
  int64_t UploadRate() const { return upload_limit_->Rate(); }
  void SetUploadRate(int64_t bytes_per_second) { upload_limit_->SetRate(bytes_per_second); }
  void SetMaxLoginFailures(int count) { max_login_failures_ = count; }
  static constexpr std::chrono::milliseconds kFirstLoginFailureDelay{500};
  static constexpr std::chrono::milliseconds kLongestLoginFailureDelay{16000};
  static constexpr std::chrono::minutes kLoginFailureWindow{10};
  static constexpr size_t kLoginFailureAddresses = 100000;  // clients remembered at most
  // The address rules: with `allow` set only its networks connect, `deny`
  // wins; a refused client gets 421 and the close before the greeting, and
  // costs no session thread (TQnAddressGuard). Any thread (a reload).
  void SetAccessRules(TQnNetworkList allow, TQnNetworkList deny) {
    address_guard_.SetRules(std::move(allow), std::move(deny));
  }
  // Bans across sessions (TQnLoginFailureMemory): a client whose failures
  // reach the rules is refused as a denied one until its ban ends, and its
  // sessions still open are answered 421 and closed at their next PASS. Each
  // ban is told to OnWarning with the client and the count. Any thread (a
  // reload); bans in force stay.
  void SetBanRules(TQnBanRules rules) { login_failure_memory_.SetBanRules(std::move(rules)); }

  // --- TLS (RFC 4217) ---------------------------------------------------------------
  // Loads the certificate (PEM, with its chain) and private key that AUTH TLS
  // offers. Raises EQnTLSError naming the file that cannot be read, or both
  // when the key does not match, and keeps the certificate it had then. Any
  // thread, also while serving (a renewed certificate): the next AUTH takes
  // the new one, sessions that have TLS keep theirs.
  void LoadTlsCertificate(const std::string& certificate_file,
                          const std::string& private_key_file);
  // Whether a certificate is loaded: only then are AUTH, PBSZ, PROT and CCC
  // commands; without one they stay unknown commands.
  bool TlsConfigured() const { return tls_context_.load() != nullptr; }
  TQnTLSContext* TlsContext() const { return tls_context_.load(); }
  // No USER or PASS before AUTH TLS, and no data transfer under PROT C
  // (False).
  bool TlsRequired() const { return tls_required_; }
  void SetTlsRequired(bool required) { tls_required_ = required; }
  // A TLS data connection must resume the control connection's TLS session
  // (False).
  bool TlsRequireReuse() const { return tls_require_reuse_; }
  void SetTlsRequireReuse(bool require) { tls_require_reuse_ = require; }
  // The local port on which TLS starts at connect (implicit FTPS, as clients
  // expect of port 990): a binding on it gets the handshake before the
  // greeting, and its sessions' data connections are protected from the start
  // (PROT P); AUTH answers 503 there, PBSZ and PROT work as after AUTH TLS.
  // 0 (the default): none. Needs a certificate.
  int ImplicitTlsPort() const { return implicit_tls_port_; }
  void SetImplicitTlsPort(int port) { implicit_tls_port_ = port; }
  // How long a TLS handshake may take, in ms (30000); a control connection's
  // that takes longer ends the session, a data connection's fails the
  // transfer.
  int TlsHandshakeWaitTime() const { return tls_handshake_wait_time_; }
  void SetTlsHandshakeWaitTime(int milliseconds) { tls_handshake_wait_time_ = milliseconds; }

  // --- accounts' homes and rights ---------------------------------------------
  // What each account may do and where (Users.ini); none read: everyone has
  // Home=/ and all rights, anonymous log-ins Rights=read. Set replaces the
  // settings at once for every session's next command (a reload), and the
  // account and session rate limits at once, running transfers included; it
  // counts a generation. Any thread.
  std::shared_ptr<const TQnUserSettings> UserSettings() const;
  uint64_t UserSettingsGeneration() const { return user_settings_generation_.load(); }
  void SetUserSettings(std::shared_ptr<const TQnUserSettings> settings);
  // The settings of the session's account in the current generation.
  std::shared_ptr<const TQnAccountSettings> AccountSettings(const TQnFTPServerThread& session) const;

  // --- what other threads see -------------------------------------------------------
  // The running totals; sessions and data channels add to them.
  TQnServerCounters& Counters() { return counters_; }
  // The sessions and the totals now. Holds the session list's lock while each
  // session's published part is copied (under that session's own mutex): no
  // session stops for it. Any thread.
  TQnServerSnapshot Snapshot();
  // Revokes every session for which `gone` (given its snapshot) answers true:
  // woken as KickSession wakes it, a running transfer completes, then the
  // client gets 421 and the close. Any thread.
  void RevokeSessions(const std::function<bool(const TQnSessionSnapshot&)>& gone);
  // The operator ends the session numbered `id`: a running transfer ends with
  // 426, then the client gets 421 and the close. False when there is no such
  // session. Any thread.
  bool KickSession(uint64_t id);
  // Sets `snapshot` to the session numbered `id`; false when there is none.
  // Any thread.
  bool WithSnapshotOf(uint64_t id, TQnSessionSnapshot& snapshot);
  // Ends every session of the client address `address`, as KickSession does;
  // returns how many. Any thread.
  int KickAddress(const std::string& address);
  // The operator bans the client of `address` for `duration` with `reason`
  // (TQnLoginFailureMemory::Ban; with or without [Ban] rules), so that its
  // connections are refused from now on, then ends every session of
  // `address` as KickAddress does, telling how many in `kicked`. None, and
  // no ban, for an address of the ban rules' safe list; its sessions end all
  // the same. Any thread.
  std::optional<TQnBanNotice> BanAddress(const std::string& address, std::string reason,
                                         std::chrono::seconds duration, int& kicked);
  // The bans in force now, imposed by failed log-ins and by the operator
  // alike. Any thread.
  std::vector<TQnBanEntry> Bans() {
    return login_failure_memory_.Bans(TQnLoginFailureMemory::Clock::now());
  }
  // Ends the ban of `client` (as Bans names it) and forgets its failed
  // log-ins: it may connect again at once. False when it was not banned. Any
  // thread.
  bool LiftBan(const std::string& client) {
    return login_failure_memory_.Lift(client, TQnLoginFailureMemory::Clock::now());
  }
  // Hands every command line the session numbered `id` reads and every reply
  // it gets to `observer` from now on, until StopTrace or the session's end
  // (then SessionEnded). Other sessions are not touched. False when there is
  // no such session. Any thread.
  bool StartTrace(uint64_t id, std::shared_ptr<TQnLineObserver> observer);
  // The session's trace ends (its observer's SessionEnded is called); false
  // when it had none. Any thread.
  bool StopTrace(uint64_t id);

  // Each upload (STOR, STOU, APPE) is digested with SHA-256 as its bytes
  // arrive: a complete one answers "226 Transfer complete: N bytes, SHA-256
  // <hex>", and OnTransferEnd gets the digest (False). Uploads then take the
  // buffered path instead of the kernel's file moves.
  bool UploadReceipt() const { return upload_receipt_; }
  void SetUploadReceipt(bool on) { upload_receipt_ = on; }


  // --- operations -------------------------------------------------------------------
  // The `lines` of `path` (LIST, NLST, MLSD with the session's MLST facts) of
  // the entries `filter` lets through, made while they are sent from the
  // listing OpenListing opens. The style and the separator appended to `path`
  // follow EmulateSystem. None when the filter has a pattern that no entry
  // matches (found by reading ahead to the first match). Raises as
  // OpenListing. Session thread.
  // With `as_file`, a `path` that lists no entry lists the entry of the file
  // it names, if any (FileListing).
  std::unique_ptr<TQnLineSource> OpenListingStream(
      TQnFTPServerThread& session, std::string path, TQnListingLines lines,
      const TQnListingFilter& filter = {},
      const std::optional<TQnFileListing>& as_file = std::nullopt);
  // Sets the line style that EmulateSystem asks for on `items` and returns the
  // path separator of listings.
  char SetListingStyle(TQnFTPListItems& items);
  // The CustomLineHook of lsCustom listings: OnGetCustomListFormat when assigned.
  void RelayCustomListFormat(TQnFTPListItem& entry, std::string& text);
  // The OnThreadError routine of the data channels: hands the error to
  // OnDataChannelError, when assigned, as "Application Error" and a text naming
  // the error's class and message. Channel thread.
  void ShowDataChannelError(TQnThread& thread, const std::exception& error);
  // The lines of the FEAT reply between "Features:" and "End", each with its
  // leading blank, for what is on in `session` (the MLST facts it selected).
  std::vector<std::string> FeatureLines(const TQnFTPServerThread& session) const;

  // --- events ---------------------------------------------------------------------
  TOnUserLoginEvent OnUserLogin;
  TOnAfterUserLoginEvent OnAfterUserLogin;
  TOnUserLoginFailedEvent OnUserLoginFailed;
  TOnDirectoryEvent OnChangeDirectory;
  TOnDirectoryEvent OnMakeDirectory;
  TOnDirectoryEvent OnRemoveDirectory;
  TOnFileEvent OnDeleteFile;
  TOnRenameFileEvent OnRenameFile;
  TOnGetFileSizeEvent OnGetFileSize;
  TOnGetFileTimeEvent OnGetFileTime;
  TOnSetFileTimeEvent OnSetFileTime;
  TOnListDirectoryEvent OnListDirectory;
  TOnOpenDirectoryListingEvent OnOpenDirectoryListing;
  TQnOnGetCustomListFormat OnGetCustomListFormat;
  TOnRetrieveFileEvent OnRetrieveFile;
  TOnStoreFileEvent OnStoreFile;
  TOnHashFileEvent OnHashFile;
  TOnStoreUniqueFileEvent OnStoreUniqueFile;
  TOnDataChannelErrorEvent OnDataChannelError;
  TOnTransferEndEvent OnTransferEnd;
  TOnDataConnectionFailedEvent OnDataConnectionFailed;
  TOnPassiveAddressEvent OnPassiveAddress;

 protected:
  // Registers the FTP command table, in matching order. Called once, at the
  // first switch-on.
  void InitCommandHandlers() override;
  // Switches small-packet coalescing off on the control connection and keeps
  // urgent data in its stream (a client sends ABOR so, RFC 959 4.1.3), runs
  // the TLS handshake of a connection to ImplicitTlsPort, then sends the
  // greeting and fires OnConnect.
  void HandleConnect(TQnPeerThread* thread) override;
  // A session whose data channel is transferring is busy: an idle control
  // connection does not end it, and the commands it holds wait for the
  // transfer's outcome reply.
  bool SessionBusy(TQnPeerThread* thread) override;
  // The log-in deadline of a session that is greeted or reinitialised, with
  // LoginTimeout.
  void StartLoginDeadline(TQnPeerThread* thread) const;
  // A kicked session ends here instead of reading its next command, and a read
  // that a kick broke off ends it too.
  bool HandleExecute(TQnPeerThread* thread) override;
  // ABOR and QUIT act at once, during a transfer, whatever is held.
  bool OvertakesHeldLines(const std::string& line, TQnPeerThread* thread) override;
  // During a transfer, a logged-in session's command that needs a log-in
  // (other than ABOR) waits for the transfer's outcome reply.
  bool WaitsWhileBusy(const std::string& line, TQnPeerThread* thread) override;
  // Counts a refusal by a connection limit against the client's address for
  // the bans.
  void HandleConnectionLimit(const std::string& address) override;
  // Drops the Telnet commands in front of the command word (IAC IP, IAC DM
  // before ABOR), then dispatches what is left; a line of nothing else gets
  // no reply, as an empty line gets none.
  void DispatchLine(const std::string& line, TQnPeerThread* thread) override;
  // Forgets UserAccounts when that component is freed.
  void Notification(TQnBaseComponent* component, TOperation operation) override;

 private:
  using TRoutine = void (TQnFTPServer::*)(TQnFTPServerThread& session, TQnCommand& command);
  // Who may run a command: the "needs log-in" column of the table.
  enum TQnWho { kAnyone, kLoggedIn };

  // Runs `action` on the session numbered `id` under the session list's lock;
  // false when there is none.
  bool WithSession(uint64_t id, const std::function<void(TQnFTPServerThread&)>& action);
  // The end of a kicked or revoked session, on its thread: a running transfer
  // is cut (426) for a kick and completes for a revocation, then 421 and the
  // close.
  void EndKickedSession(TQnFTPServerThread& session);
  // The failure handler of the channel's next transfer: counts the cause and
  // tells OnDataConnectionFailed.
  void WatchDataFailures(TQnFTPServerThread& session);
  // Before each command: a reload's settings reach the session's account (its
  // rights hold from this command on); false, the command dropped, for a
  // revoked account or one a reload disabled, unless a transfer still runs
  // (HandleExecute then ends the session).
  bool KeepAccount(TQnFTPServerThread& session);
  // Adds a handler for `word` that runs `routine`; `error_code` is its
  // ReplyExceptionCode. For kLoggedIn the session's CheckLoggedIn runs first,
  // once, here: the routines themselves never check.
  TQnCommandHandler& AddCommand(const char* word, TRoutine routine, int error_code = 0,
                                TQnWho who = kLoggedIn);
  TQnCommandHandler& AddFixedReply(const char* word, int code, std::string_view text);

  // Session and login.
  void CommandUSER(TQnFTPServerThread& session, TQnCommand& command);
  void CommandPASS(TQnFTPServerThread& session, TQnCommand& command);
  void CommandREIN(TQnFTPServerThread& session, TQnCommand& command);
  // A PASS whose password matched: refused like a wrong one for a disabled
  // account, else the context learns who logged in and OnAfterUserLogin opens
  // the home (a reply of its own refuses the log-in), not before
  // `answer_time` (the pause of an address that failed too often).
  void AdmitLogin(TQnFTPServerThread& session, TQnCommand& command, const std::string& password,
                  TQnLoginFailureMemory::Clock::time_point now,
                  TQnLoginFailureMemory::Clock::time_point answer_time);
  // A refused PASS: OnUserLoginFailed, then with MaxLoginFailures the pause
  // before the reply (until `answer_time` at least), and 421 with the close
  // for the last allowed failure.
  void RefuseLogin(TQnFTPServerThread& session, TQnCommand& command,
                   TQnLoginFailureMemory::Clock::time_point answer_time,
                   TQnFailureKind kind = TQnFailureKind::kWrongPassword);
  // Records a failure in the memory (when delays or bans are on) and tells a
  // ban it imposed.
  void RecordFailure(const std::string& address, TQnFailureKind kind);
  // Data channel.
  // The one rule for PORT and EPRT: the data connection goes back to the
  // client's own address (else 500 naming the command) on a port of 1024 or
  // above that is not this server's control port (else 504). False after
  // setting that reply.
  bool CheckActiveTarget(TQnFTPServerThread& session, TQnCommand& command,
                         const std::string& host, int port);
  void CommandPORT(TQnFTPServerThread& session, TQnCommand& command);
  void CommandPASV(TQnFTPServerThread& session, TQnCommand& command);
  void CommandABOR(TQnFTPServerThread& session, TQnCommand& command);
  // Transfers.
  void CommandRETR(TQnFTPServerThread& session, TQnCommand& command);
  void CommandSTOR(TQnFTPServerThread& session, TQnCommand& command);
  void CommandAPPE(TQnFTPServerThread& session, TQnCommand& command);
  // STOR and APPE (`append`): each row has its own routine, so that none asks
  // the table which row it is.
  void Store(TQnFTPServerThread& session, TQnCommand& command, bool append);
  void CommandSTOU(TQnFTPServerThread& session, TQnCommand& command);
  void CommandREST(TQnFTPServerThread& session, TQnCommand& command);
  void CommandALLO(TQnFTPServerThread& session, TQnCommand& command);
  // Directories and files.
  void CommandCWD(TQnFTPServerThread& session, TQnCommand& command);
  void CommandCDUP(TQnFTPServerThread& session, TQnCommand& command);
  void CommandPWD(TQnFTPServerThread& session, TQnCommand& command);
  void CommandMKD(TQnFTPServerThread& session, TQnCommand& command);
  void CommandRMD(TQnFTPServerThread& session, TQnCommand& command);
  void CommandDELE(TQnFTPServerThread& session, TQnCommand& command);
  void CommandRNFR(TQnFTPServerThread& session, TQnCommand& command);
  void CommandRNTO(TQnFTPServerThread& session, TQnCommand& command);
  void CommandSIZE(TQnFTPServerThread& session, TQnCommand& command);
  // Listings.
  void CommandLIST(TQnFTPServerThread& session, TQnCommand& command);
  void CommandNLST(TQnFTPServerThread& session, TQnCommand& command);
  // LIST (`details`: long lines) and NLST (names).
  void SendListing(TQnFTPServerThread& session, TQnCommand& command, bool details);
  void CommandSTAT(TQnFTPServerThread& session, TQnCommand& command);
  // Status and options.
  void CommandTYPE(TQnFTPServerThread& session, TQnCommand& command);
  void CommandSTRU(TQnFTPServerThread& session, TQnCommand& command);
  void CommandMODE(TQnFTPServerThread& session, TQnCommand& command);
  void CommandSITE(TQnFTPServerThread& session, TQnCommand& command);
  void CommandSYST(TQnFTPServerThread& session, TQnCommand& command);
  void CommandFEAT(TQnFTPServerThread& session, TQnCommand& command);
  void CommandOPTS(TQnFTPServerThread& session, TQnCommand& command);
  // TLS.
  void CommandAUTH(TQnFTPServerThread& session, TQnCommand& command);
  void CommandPBSZ(TQnFTPServerThread& session, TQnCommand& command);
  void CommandPROT(TQnFTPServerThread& session, TQnCommand& command);
  void CommandCCC(TQnFTPServerThread& session, TQnCommand& command);
  // Puts TLS over the session's control connection and runs the handshake
  // (AUTH TLS, or the connect on ImplicitTlsPort); a failed one drops the
  // connection and answers false.
  bool StartControlTls(TQnFTPServerThread& session);
  // A connection to ImplicitTlsPort: StartControlTls with data protected by
  // default. False when the handshake failed (the connection is dropped).
  // Any other connection: true, nothing done.
  bool StartImplicitTls(TQnFTPServerThread& session);
  // Registers AUTH, PBSZ, PROT and CCC when a certificate is loaded.
  void AddTlsCommands();
  // TlsRequired and a control connection without TLS: sets 534 and answers
  // false (USER and PASS).
  bool CheckTlsLogin(TQnFTPServerThread& session, TQnCommand& command);
  // TlsRequired and PROT C: sets 521 and answers false (transfer commands).
  bool CheckTlsData(TQnFTPServerThread& session, TQnCommand& command);
  // The protection of the session's next data connection.
  TQnDataProtection DataProtection(const TQnFTPServerThread& session) const;
  // With Extensions, which the command table reads when it is built (so set
  // before the first switch-on): data connections of either IP family.
  void CommandEPSV(TQnFTPServerThread& session, TQnCommand& command);
  void CommandEPRT(TQnFTPServerThread& session, TQnCommand& command);

  // Registers EPSV and EPRT.
  void AddExtendedAddressCommands();
  // Whether PORT or PASV (the command's word) may go on: not after EPSV ALL
  // (503) and not over IPv6, whose addresses they cannot carry (522 naming
  // EPRT or EPSV). Otherwise sets the reply and answers false.
  bool CheckIPv4DataCommand(TQnFTPServerThread& session, TQnCommand& command);
  // PASV and EPSV: a passive channel listening on the control connection's
  // local address and `port` (0: a free one; when `port` is taken, a free one
  // too). True with `port` set to the port bound; false after setting 425 and
  // discarding the channel.
  bool OpenPassiveChannel(TQnFTPServerThread& session, TQnCommand& command, int& port);
  // The IPv4 address a 227 reply tells the session's client: the local one,
  // or PassiveAddress (looked up when it is a name; else RouterAddress) for a
  // client outside LocalNetworks, firing OnPassiveAddress as it says. Empty when the name
  // does not resolve (OnWarning told). Session thread.
  std::string PassiveReplyAddress(TQnFTPServerThread& session);

  // Whether a transfer command may go on: the TLS policy allows it
  // (CheckTlsData) and a data channel can still open its connection, whose
  // passive listener is then held for the command (HoldForTransfer). Otherwise
  // sets 521 or 425 and answers false; no event is called.
  bool CheckDataChannel(TQnFTPServerThread& session, TQnCommand& command);
  // Sets the 226/426 outcome replies of the channel (which holds the payload),
  // sends the preliminary reply `code` at once and starts the transfer.
  void StartChannelTransfer(TQnFTPServerThread& session, TQnCommand& command,
                            TQnTransferDirection direction, int code);
  // The modern command set (Extensions): FEAT and OPTS take these routines
  // in their rows, HELP lists the table, and the new words follow the table.
  void InitExtensionCommands();
  void CommandFeatureList(TQnFTPServerThread& session, TQnCommand& command);
  void CommandOptions(TQnFTPServerThread& session, TQnCommand& command);
  void CommandHELP(TQnFTPServerThread& session, TQnCommand& command);
  void CommandMDTM(TQnFTPServerThread& session, TQnCommand& command);
  void CommandMFMT(TQnFTPServerThread& session, TQnCommand& command);
  void CommandMLST(TQnFTPServerThread& session, TQnCommand& command);
  void CommandMLSD(TQnFTPServerThread& session, TQnCommand& command);
  // Checksums (with Extensions): HASH with OPTS HASH and RANG
  // (draft-bryan-ftpext-hash), and XCRC, XMD5, XSHA1, XSHA256, XSHA512 with
  // optional start and end offsets. Files come from OnHashFile.
  void AddHashCommands();
  void CommandHASH(TQnFTPServerThread& session, TQnCommand& command);
  void CommandRANG(TQnFTPServerThread& session, TQnCommand& command);
  void CommandXChecksum(TQnFTPServerThread& session, TQnCommand& command);
  // OPTS HASH [name]: `name` selects the session's HASH algorithm.
  void OptionHash(TQnFTPServerThread& session, TQnCommand& command, const std::string& name);
  // The FEAT line of HASH: every algorithm, the session's own marked "*".
  std::string HashFeatureLine(const TQnFTPServerThread& session) const;
  // The stream OnHashFile hands back for `path`; none after the failure
  // reply is set (or the handler answered itself).
  std::unique_ptr<TStream> OpenHashFile(TQnFTPServerThread& session, TQnCommand& command,
                                        const std::string& path);

  // The entries of `path` as a source, whichever event the application
  // assigned: the source OnOpenDirectoryListing hands back (none: an empty
  // listing), or the entries OnListDirectory adds to `listing`, handed out
  // one at a time. `listing` gets the style of EmulateSystem first, and must
  // outlive the source. Raises EQnFTPServerNoOnListDirectory "No
  // OnListDirectory event found!" without either event, and whatever the
  // handler raises.
  std::unique_ptr<TQnFTPListSource> OpenListing(TQnFTPServerThread& session, std::string path,
                                                TQnFTPListItems& listing);
  // The entry `name` of `folder` (MLST), read from the folder's listing; false
  // when there is none.
  // Raises what the handler raises.
  bool FindEntry(TQnFTPServerThread& session, std::string folder, const std::string& name,
                 TQnFTPListItem& found);
  // Whether an upload may resume at `offset` of `path`: the file (by
  // OnGetFileSize, when assigned) holds at least that many bytes.
  bool CanResumeAt(TQnFTPServerThread& session, const std::string& path, int64_t offset);
  // STOR, STOU and APPE once the file `path` and its stream are there: APPE
  // writes at its end, the others at `offset` (a resumed STOR keeps the bytes
  // before it).
  void StoreFile(TQnFTPServerThread& session, TQnCommand& command, const std::string& path,
                 std::unique_ptr<TStream> stream, bool append, int64_t offset);
  // The rate limits a file transfer of the session in `direction` keeps: of
  // the server, of the session's account (shared by its sessions) and of the
  // session, those that are set.
  std::vector<std::shared_ptr<TQnRateLimit>> RateLimitsFor(TQnFTPServerThread& session,
                                                           TQnTransferDirection direction);
  // The account and session limits follow `settings` (a reload), running
  // transfers included.
  void RefreshRateLimits(const TQnUserSettings& settings);
  // The session's context shows the transfer of `path` (`size` bytes, -1: not
  // known) as running, and the
  // channel (its payload just set), when it ends, adds it to the context and
  // the counters and, with OnTransferEnd assigned, reports it; with a
  // `receipt` (the digest of an upload's bytes) a complete upload is answered
  // with its size and digest.
  void RecordTransferEnd(TQnFTPServerThread& session, const std::string& path,
                         TQnTransferDirection direction, int64_t size,
                         std::shared_ptr<TDigest> receipt = nullptr);

  // The settings a reload changes are read by sessions meanwhile.
  std::atomic<bool> allow_anonymous_login_{false};
  TStringList anonymous_accounts_;
  bool anonymous_pass_strict_check_ = true;
  int32_t default_data_port_ = 20;
  TQnFTPSystems emulate_system_ = ftpsDOS;
  TStringList help_reply_;
  TQnUserManager* user_accounts_ = nullptr;
  // The rows of the command table that need a log-in; filled at the first
  // switch-on, then only read.
  std::unordered_set<const TQnCommandHandler*> logged_in_handlers_;
  std::string system_type_ = "WIN32";
  int passive_wait_time_ = 60000;
  bool extensions_ = false;
  std::atomic<int> data_timeout_{0};
  std::atomic<int> max_login_failures_{0};
  std::atomic<int> login_timeout_{0};
  const std::shared_ptr<TQnRateLimit> download_limit_ = std::make_shared<TQnRateLimit>();
  const std::shared_ptr<TQnRateLimit> upload_limit_ = std::make_shared<TQnRateLimit>();
  TQnAccountRateLimits account_limits_;
  TQnLoginFailureMemory login_failure_memory_{kLoginFailureWindow, kLoginFailureAddresses,
                                              kFirstLoginFailureDelay, kLongestLoginFailureDelay};
  TQnAddressGuard address_guard_{login_failure_memory_, [this](const std::string& text) {
                                   if (OnWarning) OnWarning(text);
                                 }};
  std::atomic<int> passive_port_min_{0};
  std::atomic<int> passive_port_max_{0};
  mutable std::mutex passive_address_mutex_;
  std::string passive_address_;  // guarded by passive_address_mutex_
  TQnNetworkList local_networks_;
  mutable std::mutex router_address_mutex_;
  std::string router_address_;  // guarded by router_address_mutex_
  TQnPassiveListeners passive_listeners_;
  // The certificate AUTH TLS offers; every one loaded stays until the server
  // goes, since sessions that began with it still use it.
  std::atomic<TQnTLSContext*> tls_context_{nullptr};
  std::mutex tls_contexts_mutex_;
  std::vector<std::unique_ptr<TQnTLSContext>> tls_contexts_;  // guarded by tls_contexts_mutex_
  std::atomic<bool> tls_required_{false};
  std::atomic<bool> tls_require_reuse_{false};
  int tls_handshake_wait_time_ = 30000;
  bool upload_receipt_ = false;
  int implicit_tls_port_ = 0;
  mutable std::mutex user_settings_mutex_;
  std::shared_ptr<const TQnUserSettings> user_settings_;  // guarded by user_settings_mutex_
  std::atomic<uint64_t> user_settings_generation_{0};
  // Atomics that every thread adds to, const members included.
  mutable TQnServerCounters counters_;
};

#endif  // QNT_FTP_FTP_SERVER_H_
