#ifndef QNT_APP_QNT_FTP_SERVER_MAIN_H_
#define QNT_APP_QNT_FTP_SERVER_MAIN_H_

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/folder_list_source.h"
#include "app/main_view.h"
#include "app/server_settings.h"
#include "ftp/ftp_server.h"
#include "ftp/storage_quota.h"
#include "ftp/user_manager.h"
#include "platform/root_folder.h"

class TMetricsListener;
class TPortMapping;
class TQnRFCReply;
class TServerHooks;
class TSessionMonitor;
class TTransferLog;
struct TSessionsView;

// The application core behind the window (and the console program): it owns
// the FTP server and the user manager with the settings the window defines,
// runs the start-up from the configuration files, carries out the server's file
// operations beneath the root folder and writes the activity log.
//
// Threads: constructed, started (Open/FormCreate), asked to save the log and
// destroyed on the window thread; the Qn... handlers and AddLogLine run on
// session threads, many at once. The log sink and the view must outlive it.
class TfmQNTFTPServer {
 public:
  // The built-in root folder, the scratch folder of this system.
  static constexpr const char* kDefaultServerRoot = "/tmp/";

  // Creates the components with the window's settings; nothing is read and
  // nothing listens yet. `working_dir` is where the folder Config is looked up
  // (the process's current directory for the programs).
  TfmQNTFTPServer(TLogSink& log, TMainView& view, std::string working_dir);
  TfmQNTFTPServer(const TfmQNTFTPServer&) = delete;
  TfmQNTFTPServer& operator=(const TfmQNTFTPServer&) = delete;
  // Drops further log lines, then switches the server off (its sessions are
  // closed and awaited) before anything else goes.
  virtual ~TfmQNTFTPServer();

  // --- start-up -----------------------------------------------------------------
  // Runs FormCreate; a failure is shown through the view's error box and leaves
  // the server off. True when the server listens.
  bool Open();
  // The creation handler: accounts, user manager attached, greeting, system
  // emulation, bindings replaced, server configuration, switch-on; each step
  // only after the one before succeeded. Raises the failing step's error.
  void FormCreate();
  // Adds one account per line of Config/Accounts.txt that has a first word.
  // Raises EFOpenError "Cannot open file "%s". %s". True when there is at least
  // one account afterwards.
  bool LoadAccounts();
  // Reads Config/Users.ini, when it exists, for the accounts' homes and
  // rights; without it every account has Home=/ and all rights. Raises
  // EQnUserSettingsError naming the file, line and key of a mistake, or
  // EFOpenError.
  void LoadUserSettings();
  // Sets the greeting's text to the lines of Config/Welcome.txt (code stays
  // 220). Raises EFOpenError as above.
  void LoadGreeting();
  // Reads Config/Config.ini: [HOST] IP and Port, [Server] DataPort and Root;
  // opens the root folder and adds the one binding. Raises "Can not Find Config
  // File : %s", "Can not Find IP Parameter!" or the root folder's EFOpenError.
  bool LoadServerConfig();
  // Hands the settings beyond the description to the server and the file
  // handlers. Window thread, before the server is switched on.
  void ApplySettings(const TServerSettings& settings);
  // Re-reads Accounts.txt, Users.ini, the TLS certificate and key and the
  // Config.ini keys that can change while serving, and applies them while the
  // server serves: running transfers go on, rights hold from each session's
  // next command, the sessions of an account that is gone or disabled end with
  // 421 after their current transfer. The log says what changed, and which
  // changes (the listening address and port, Root, Extensions, TransferLog,
  // TLS switched on or off) need a restart. A file that cannot be used changes
  // nothing: the reason (file, line, key) goes to the log and the view's error
  // box, and false is returned. Any thread but a session's; one at a time.
  bool Reload();
  // Adds a binding (it starts with the current DefaultPort) and sets its
  // address and port.
  void AddConfiguredBinding(const std::string& address, int port);
  // Makes `root` (absolute, or relative to the working directory; empty for the
  // built-in root) the root folder and opens it. Raises EFOpenError "Cannot open
  // folder "%s". %s". Window thread, before the server is switched on.
  void SetServerRoot(const std::string& root);
  // [Passive] MapPorts: starts forwarding the control ports and the passive
  // range on the router (see TPortMapping); its external address then goes to
  // clients outside LocalNetworks. Window thread, once the server listens.
  void StartPortMapping();

  // --- activity log ---------------------------------------------------------------
  // Appends one line to the log; control characters of the text (which can come
  // from clients) are shown as "?", so a call always makes exactly one line.
  // Dropped once switch-off began. Any thread.
  void AddLogLine(const std::string& text);
  // The save button: asks the view for a file name and writes the log's text to
  // it; a failure is shown in the error box. Window thread.
  void btnSaveLogClick();

  // --- the server's file-system events (session threads) --------------------------
  void QnFTPServerAfterUserLogin(TQnFTPServerThread& ASender);
  // A refused PASS: the user name and the client's address, never the
  // password, go to the view's ShowWarning.
  void QnFTPServerUserLoginFailed(TQnFTPServerThread& ASender, const std::string& AUsername);
  // Both listings leave out, with a log line each, the entries whose names
  // hold a line break.
  void QnFTPServerListDirectory(TQnFTPServerThread& ASender, const std::string& APath,
                                TQnFTPListItems& ADirectoryListing);
  // LIST and NLST: the entries of the folder read one at a time while the
  // listing is sent (on the data channel's thread); none when it is no folder
  // beneath the root. Uses no field of the session.
  void QnFTPServerOpenDirectoryListing(TQnFTPServerThread& ASender, const std::string& APath,
                                       std::unique_ptr<TQnFTPListSource>& VSource);
  void QnFTPServerChangeDirectory(TQnFTPServerThread& ASender, std::string& VDirectory);
  // The errors of opening and creating files below name the client's FTP path,
  // never the local one.
  // Raises EFOpenError when the file exists but cannot be opened.
  void QnFTPServerRetrieveFile(TQnFTPServerThread& ASender, const std::string& AFileName,
                               std::unique_ptr<TStream>& VStream);
  // HASH and the X* checksums: the file opened as for a download (the same
  // lock, the same right); none and a 550 reply when it is no file in the
  // session's home (550 "Permission denied." without the right). Raises
  // EFOpenError naming the FTP path when the file exists but cannot be opened.
  void QnFTPServerHashFile(TQnFTPServerThread& ASender, const std::string& AFileName,
                           std::unique_ptr<TStream>& VStream);
  // Raises EFCreateError / EFOpenError when the file cannot be created / opened.
  // A name with a line break (HoldsLineBreak) is answered 553 "Requested
  // action not taken. File name not allowed.", as it is by MKD and RNTO.
  void QnFTPServerStoreFile(TQnFTPServerThread& ASender, const std::string& AFileName,
                            bool AAppend, std::unique_ptr<TStream>& VStream);
  // STOU: a new file only; leaves no stream when the name is taken. Raises
  // EFCreateError for any other failure.
  void QnFTPServerStoreUniqueFile(TQnFTPServerThread& ASender, const std::string& AFileName,
                                  std::unique_ptr<TStream>& VStream);
  void QnFTPServerMakeDirectory(TQnFTPServerThread& ASender, std::string& VDirectory);
  void QnFTPServerRemoveDirectory(TQnFTPServerThread& ASender, std::string& VDirectory);
  void QnFTPServerDeleteFile(TQnFTPServerThread& ASender, const std::string& APathName);
  // Both names are taken below the current folder; a refusal names the
  // source's FTP path.
  void QnFTPServerRenameFile(TQnFTPServerThread& ASender, const std::string& ARenameFromFile,
                             const std::string& ARenameToFile);
  // SIZE: the size of a file beneath the root, or -1 (the server then answers
  // 550). Clients such as curl ask for it before every download.
  void QnFTPServerGetFileSize(TQnFTPServerThread& ASender, const std::string& AFilename,
                              int64_t& VFileSize);
  // The end of a file transfer, assigned only with [Server] TransferLog or
  // UploadReceipt: one line in the transfer log (a line it cannot write goes
  // to standard error), and for a complete upload with its receipt one in the
  // activity log.
  // Data channel threads.
  void QnFTPServerTransferEnd(const TQnTransferRecord& ARecord);

  // MDTM: the last-write time of a file beneath the root, or none.
  void QnFTPServerGetFileTime(TQnFTPServerThread& ASender, const std::string& AFilename,
                              std::optional<std::time_t>& VFileTime);
  // MFMT: sets the last-write time of a file or folder beneath the root and
  // logs it.
  void QnFTPServerSetFileTime(TQnFTPServerThread& ASender, const std::string& AFilename,
                              std::time_t AFileTime, bool& VDone);

  // Answers the session's client at once with the reply `code` (its text and
  // value) and `message` (split at its line breaks); that is then the command's
  // only reply. Session thread.
  void SendCodeReply(TQnFTPServerThread& session, const std::string& code,
                     const std::string& message);

  // --- the operator's view -------------------------------------------------------
  // How often the sessions view is sampled while serving.
  static constexpr std::chrono::milliseconds kSamplePeriod{250};
  // The latest sessions view (empty while the server is off). Any thread.
  std::shared_ptr<const TSessionsView> SessionsView() const;
  // Called with each new sessions view, on the monitor's thread, from the
  // switch-on on; must not wait for the window thread. Before Open.
  void SetSampleHandler(std::function<void(const TSessionsView&)> handler);
  // The port the metrics listener listens on, 0 when it is off.
  int MetricsPort() const;
  // Ends the session numbered `id` (426 for its transfer, 421, the close) and
  // says so among the warnings; false when there is no such session. Any
  // thread but a session's.
  bool Kick(uint64_t id);
  // How long the operator's ban lasts without [Ban] Duration.
  static constexpr std::chrono::seconds kOperatorBanDuration{3600};
  // Bans the client address of the session numbered `id` for [Ban] Duration
  // (kOperatorBanDuration without it) and ends every session of that
  // address (426 for a transfer, 421, the close); says so among the
  // warnings. False when there is no such session. Any thread but a
  // session's.
  bool BanAddressOf(uint64_t id);
  // Ends the ban of `client` (as the bans in the sessions view name it) and
  // says so among the warnings; false when it was not banned. Any thread but
  // a session's.
  bool LiftBan(const std::string& client);
  // Starts the trace of the session numbered `id`: its commands and replies
  // go to the file "Trace-<id>.log" in the working directory and to `pane`
  // (see TSessionTrace). Returns the file's name, empty when there is no such
  // session. Raises EFCreateError when the file cannot be made. Any thread but
  // a session's.
  std::string StartTrace(uint64_t id, std::function<void(const std::string&)> pane);
  // Ends the session's trace and closes its file; false when it had none.
  bool StopTrace(uint64_t id);

  TQnFTPServer& QnFTPServer() { return *qn_ftp_server_; }
  TQnUserManager& qnUserMgr() { return *qn_user_mgr_; }
  // The root folder with its trailing "/" ("/tmp/").
  const std::string& ServerRoot() const { return server_root_; }
  const std::string& WorkingDir() const { return working_dir_; }

 protected:
  // Writes `reply` on the session's control connection; a seam for tests.
  virtual void SendReply(TQnFTPServerThread& session, const TQnRFCReply& reply);

 private:
  // A path of a session resolved inside its home.
  struct THomePath {
    const TRootFolder* folder = nullptr;  // the session's home
    std::string relative;       // the path beneath it
    std::string local;          // the local path, as the log shows it
  };
  // The one way of the file handlers from an FTP path to a file: resolved
  // inside the session's home with `right` (a TQnRight, or arEnter) checked,
  // by the session's context; `path` is set when granted. Denied: answers
  // 550 "Permission denied." (the command's only reply, which touches
  // nothing); outside the home: no reply, and the path names nothing.
  // Session thread.
  TQnAccess Resolve(TQnFTPServerThread& session, const std::string& ftp_path, unsigned right,
                    THomePath& path);
  // The file `ftp_path` opened for reading with the download right, shared
  // with other downloads when SharedDownloads is on; `file` is set when
  // granted. None when denied (answered by Resolve) or when nothing is there
  // (answered 550 "No such file or directory."). Raises EFOpenError when the
  // file is there but cannot be opened. Session thread.
  std::unique_ptr<TStream> OpenForReading(TQnFTPServerThread& session,
                                          const std::string& ftp_path, THomePath& file);
  // The name the log shows for the session's user: "anonymous (password)"
  // for an anonymous log-in, else the name given.
  static const std::string& Who(const TQnFTPServerThread& session);
  // The home `home` (an FTP path beneath the root) opened beneath the root,
  // made first when `create` and missing; shared by every session of that
  // home. None, with the reason, when it cannot be had. Session threads.
  std::shared_ptr<const TRootFolder> OpenHome(const std::string& home, bool create,
                                              std::string& reason);
  // Whether the session's account may add an entry (a file or a folder) to
  // its home under QuotaFiles; otherwise answers 552. Session thread.
  bool RoomForEntry(TQnFTPServerThread& session);
  // Counts an upload opened as `stream` in the home's storage usage, when
  // one is counted: puts a TQnQuotaStream in front of it that holds
  // QuotaBytes, counts what arrives and, once the upload is under its name, a
  // new entry or the bytes of the file it replaces (`replaced`, the size of
  // the file under the name at the start, -1 for none). Session thread.
  void CountUpload(TQnFTPServerThread& session, std::unique_ptr<TStream>& stream,
                   int64_t replaced);
  // Logs each entry that a listing of the local folder `local_folder` leaves
  // out; on the thread that reads the listing.
  TLeftOutEntry LeftOutLogger(std::string local_folder);
  std::string ConfigFile(const char* name) const;
  // Adds one account per line of Config/Accounts.txt that has a first word.
  // Raises EFOpenError.
  void ReadAccountsFile(TQnUserAccounts& accounts) const;
  // Config/Users.ini, with its text in `text`; the defaults and an empty text
  // when there is none. Raises as LoadUserSettings.
  std::shared_ptr<const TQnUserSettings> ReadUserSettings(std::string& text) const;
  // The settings of `ini` (start-up and reload); each value that is not a
  // number goes to the view's ShowWarning, taken as its key's default.
  TServerSettings ReadSettings(const TIniFile& ini);
  // Raises the mistakes of `settings` that ApplySettings refuses.
  void CheckSettings(const TServerSettings& settings) const;
  // Loads the [TLS] certificate and key of `settings`, when set.
  void LoadCertificate(const TServerSettings& settings);
  // The settings sessions read as they serve.
  void ApplyLiveSettings(const TServerSettings& settings);
  // [Server] AtomicUploads `mode` (1 or 2) for the root folder, whose leftover
  // temporary files from an earlier run go first. Raises TPlatformError for
  // another mode. Window thread, after SetServerRoot and before the server is
  // switched on.
  void UseAtomicUploads(int mode);

  TLogSink& log_;
  TMainView& view_;
  const std::string working_dir_;
  std::string server_root_ = kDefaultServerRoot;
  // Opened by SetServerRoot, its uploads set at start-up; read-only
  // afterwards, shared by the sessions.
  std::shared_ptr<TRootFolder> root_folder_;
  std::mutex homes_mutex_;
  // The homes beneath the root that sessions hold, by their path beneath it.
  std::map<std::string, std::weak_ptr<const TRootFolder>> homes_;  // guarded by homes_mutex_
  // The storage each home with a quota uses, measured at its first log-in
  // and at each reload; declared before the server, whose sessions count
  // their uploads in it.
  TQnStorageUsages storage_usages_;
  // Downloads of one file share its lock ([Server] SharedDownloads); set before
  // the server is switched on.
  std::atomic<bool> shared_downloads_{false};
  std::mutex reload_mutex_;  // one reload at a time; guards settings_ and users_text_
  TServerSettings settings_;  // as last applied
  std::string users_text_;    // Users.ini as last read
  std::atomic<bool> logging_{true};
  // The seconds an operator's ban lasts, from [Ban] Duration.
  std::atomic<int64_t> operator_ban_seconds_{kOperatorBanDuration.count()};
  // Opened by ApplySettings when TransferLog is set; declared before the
  // server, whose last transfers may still write to it as it switches off.
  std::unique_ptr<TTransferLog> transfer_log_;
  // [Hooks], when any program is named; declared before the server, whose
  // sessions post to it until they are gone.
  std::unique_ptr<TServerHooks> server_hooks_;
  // Declared before the server, which refers to it, so that it goes after it.
  std::unique_ptr<TQnUserManager> qn_user_mgr_;
  std::unique_ptr<TQnFTPServer> qn_ftp_server_;
  // Declared after the server, so that both go before it: they read it.
  std::function<void(const TSessionsView&)> sample_handler_;
  std::unique_ptr<TSessionMonitor> monitor_;
  std::unique_ptr<TMetricsListener> metrics_;
  // [Passive] MapPorts ("upnp", "natpmp" or empty), set by ApplySettings. The
  // mapping is declared after the server, whose address it sets, so that it
  // goes first.
  std::string map_ports_;
  std::unique_ptr<TPortMapping> port_mapping_;
};

#endif  // QNT_APP_QNT_FTP_SERVER_MAIN_H_
