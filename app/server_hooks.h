#ifndef QNT_APP_SERVER_HOOKS_H_
#define QNT_APP_SERVER_HOOKS_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/hook_runner.h"

class TQnFTPServer;
class TQnFTPServerThread;
struct TQnTransferRecord;
struct TServerSettings;

// The facts of one ended event, as a hook finds them in its environment. A
// fact left empty is not set.
struct THookFacts {
  std::string event;            // QNT_EVENT: upload, download, delete, rename, login
  std::string user;             // QNT_USER
  std::string client_address;   // QNT_CLIENT_ADDRESS
  std::string ftp_path;         // QNT_FTP_PATH
  std::string local_path;       // QNT_LOCAL_PATH
  std::string new_ftp_path;     // QNT_NEW_FTP_PATH (rename)
  std::string new_local_path;   // QNT_NEW_LOCAL_PATH (rename)
  std::optional<int64_t> size;  // QNT_SIZE (transfers: the bytes that crossed)
  std::string sha256;           // QNT_SHA256 (uploads with UploadReceipt)
  bool complete = false;        // QNT_OUTCOME: complete or failed
};

// The run of `program` (the setting `hook`) for `facts`.
THookEvent MakeHookEvent(const std::string& hook, const std::string& program,
                         const THookFacts& facts);

// The [Hooks] of the application: it wraps the server's handlers of log-in,
// delete, rename and transfer end so that each such event that ended, done or
// refused, also posts a run of its program to a THookRunner. The wrapped
// handler runs first and its reply is untouched; posting never waits.
//
// Threads: made, attached and freed on the window thread, before the server
// is switched on and after it is off; the wrappers run on session and data
// channel threads.
class TServerHooks {
 public:
  // The hooks `settings` names, or none when it names no program. Programs
  // are taken relative to `working_dir`. Raises TPlatformError naming the key
  // when a program cannot be run or a limit is out of range.
  static std::unique_ptr<TServerHooks> FromSettings(const TServerSettings& settings,
                                                    const std::string& working_dir,
                                                    std::string server_root,
                                                    std::function<void(const std::string&)> log);
  TServerHooks(const TServerSettings& settings, const std::string& working_dir,
               std::string server_root, std::function<void(const std::string&)> log);
  TServerHooks(const TServerHooks&) = delete;
  TServerHooks& operator=(const TServerHooks&) = delete;

  // Wraps the handlers of `server` that the application has assigned. Once,
  // after the application's own assignments and before the switch-on.
  void Attach(TQnFTPServer& server);

 private:
  // The FTP and local path of `name` as DELE and RNFR/RNTO name files: below
  // `session`'s current folder, inside its home; both empty when it leaves
  // the home.
  void FilePaths(const TQnFTPServerThread& session, const std::string& name, std::string& ftp_path,
                 std::string& local_path) const;
  void Post(const std::string& hook, const std::string& program, const THookFacts& facts);
  void PostTransfer(const TQnTransferRecord& record);
  void PostLogin(const TQnFTPServerThread& session, const std::string& user, bool complete);

  std::string after_upload_;
  std::string after_download_;
  std::string after_delete_;
  std::string after_rename_;
  std::string after_login_;
  const std::string server_root_;
  THookRunner runner_;
};

#endif  // QNT_APP_SERVER_HOOKS_H_
