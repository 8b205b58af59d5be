/*
 * Turns events of the FTP server into runs of external programs. FromSettings checks the
 * configured programs and builds the object; Attach then replaces the server's handlers with
 * wrappers that keep the earlier handler and call it. A wrapper collects THookFacts, MakeHookEvent
 * turns them into environment entries, and Post hands the result to runner_. The wrappers capture
 * `this`, so the object must live as long as the server can still call them. The paths they read
 * are set in the constructor and not changed afterwards.
 */
#include "app/server_hooks.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "app/path_helpers.h"
#include "app/server_settings.h"
#include "ftp/ftp_server.h"
#include "ftp/transfer_record.h"
#include "platform/child_process.h"
#include "platform/exceptions.h"
#include "platform/text.h"

namespace {

// The most hooks that may run at once: each has a worker thread.
constexpr int kMostRunning = 256;

// An empty name stays empty, because Attach and PostTransfer take an empty path as "no program".
// With "/srv" as the folder, "hooks/a.sh" becomes "/srv/hooks/a.sh" and "/bin/a" stays as it is.
std::string InWorkingDir(const std::string& working_dir, const std::string& name) {
  if (name.empty() || name[0] == '/') return name;
  return working_dir + "/" + name;
}

// Called while the constructor initialises runner_, so a limit out of range raises before any
// runner exists.
THookLimits LimitsOf(const TServerSettings& settings) {
  if (settings.hook_max_running < 1 || settings.hook_max_running > kMostRunning) {
    throw TPlatformError(StrFormat("[Hooks] MaxRunning must be from 1 to %d (%d)", kMostRunning,
                                   settings.hook_max_running));
  }
  if (settings.hook_max_queued < 0) {
    throw TPlatformError(
        StrFormat("[Hooks] MaxQueued must not be negative (%d)", settings.hook_max_queued));
  }
  if (settings.hook_timeout < 1 || settings.hook_timeout > 86400) {
    throw TPlatformError(
        StrFormat("[Hooks] Timeout must be from 1 to 86400 seconds (%d)", settings.hook_timeout));
  }
  THookLimits limits;
  limits.max_running = settings.hook_max_running;
  limits.max_queued = settings.hook_max_queued;
  limits.timeout = std::chrono::seconds(settings.hook_timeout);
  return limits;
}

// This process's environment without facts of its own: a hook never sees a
// QNT_ name that its event does not set.
std::vector<std::string> BaseEnvironment() {
  std::vector<std::string> entries;
  for (std::string& entry : CurrentEnvironment()) {
    // An entry shorter than four characters is compared as far as it goes and simply differs, so
    // it is kept.
    if (entry.compare(0, 4, "QNT_") != 0) entries.push_back(std::move(entry));
  }
  return entries;
}

// Runs `handler`, then tells `post` whether the command went well: the
// handler raised nothing and sent no reply of its own (the file handlers
// answer a failure themselves).
template <typename Handler, typename Post>
void RunAndTell(TQnFTPServerThread& session, const Handler& handler, const Post& post) {
  // Only the handler is inside the try: if the post for a success raised, the event would not be
  // posted a second time as failed. The handler's exception is passed on, so the server still
  // deals with it.
  try {
    handler();
  } catch (...) {
    post(false);
    throw;
  }
  post(!session.CommandAnswered());
}

}  // namespace

THookEvent MakeHookEvent(const std::string& hook, const std::string& program,
                         const THookFacts& facts) {
  THookEvent event;
  event.hook = hook;
  event.program = program;
  // A log-in has no path, and a file name that leaves the home gets none from FilePaths; the user
  // stands in for it then. So subjects read "upload /a.txt" or "login demo".
  const std::string& path = facts.ftp_path.empty() ? facts.user : facts.ftp_path;
  event.subject = facts.event + " " + path;
  // An environment value ends at a NUL: shown as "?", as the logs show it, a
  // client's "demo" NUL "junk" is not told as "demo".
  const auto add = [&event](const char* name, std::string value) {
    std::replace(value.begin(), value.end(), '\0', '?');
    if (!value.empty()) event.facts.emplace_back(name, value);
  };
  add("QNT_EVENT", facts.event);
  add("QNT_USER", facts.user);
  add("QNT_CLIENT_ADDRESS", facts.client_address);
  add("QNT_FTP_PATH", facts.ftp_path);
  add("QNT_LOCAL_PATH", facts.local_path);
  add("QNT_NEW_FTP_PATH", facts.new_ftp_path);
  add("QNT_NEW_LOCAL_PATH", facts.new_local_path);
  // Optional rather than 0 for "none": an empty file that was transferred still gives QNT_SIZE=0,
  // while a delete or log-in sets no size.
  if (facts.size) add("QNT_SIZE", std::to_string(*facts.size));
  add("QNT_SHA256", facts.sha256);
  add("QNT_OUTCOME", facts.complete ? "complete" : "failed");
  return event;
}

// Checks each named program and raises at the first that cannot run; keys left empty are skipped.
std::unique_ptr<TServerHooks> TServerHooks::FromSettings(
    const TServerSettings& settings, const std::string& working_dir, std::string server_root,
    std::function<void(const std::string&)> log) {
  const std::pair<const char*, const std::string*> programs[] = {
      {"AfterUpload", &settings.hook_after_upload},
      {"AfterDownload", &settings.hook_after_download},
      {"AfterDelete", &settings.hook_after_delete},
      {"AfterRename", &settings.hook_after_rename},
      {"AfterLogin", &settings.hook_after_login},
  };
  bool any = false;
  for (const auto& [key, name] : programs) {
    if (name->empty()) continue;
    any = true;
    // A hook that could never run is a mistake the operator must hear of now,
    // not once per event in the log.
    std::string problem;
    const std::string program = InWorkingDir(working_dir, *name);
    if (!IsExecutableFile(program, problem)) {
      throw TPlatformError(
          StrFormat("[Hooks] %s: cannot run \"%s\": %s", key, program.c_str(), problem.c_str()));
    }
  }
  // Without a program the constructor is not reached, so the [Hooks] limits are not checked
  // either.
  if (!any) return nullptr;
  return std::make_unique<TServerHooks>(settings, working_dir, std::move(server_root),
                                        std::move(log));
}

// Resolves the programs exactly as FromSettings did for its check, so the file that was checked is
// the one that is run.
TServerHooks::TServerHooks(const TServerSettings& settings, const std::string& working_dir,
                           std::string server_root, std::function<void(const std::string&)> log)
    : after_upload_(InWorkingDir(working_dir, settings.hook_after_upload)),
      after_download_(InWorkingDir(working_dir, settings.hook_after_download)),
      after_delete_(InWorkingDir(working_dir, settings.hook_after_delete)),
      after_rename_(InWorkingDir(working_dir, settings.hook_after_rename)),
      after_login_(InWorkingDir(working_dir, settings.hook_after_login)),
      server_root_(std::move(server_root)),
      runner_(LimitsOf(settings), BaseEnvironment(), std::move(log)) {}

// Each wrapper moves the handler it replaces into itself and becomes the new handler. A second
// call would wrap the wrappers and post each event twice. Events without a program keep their
// handler untouched.
void TServerHooks::Attach(TQnFTPServer& server) {
  // One wrapper serves both directions; PostTransfer drops the one that has no program.
  if (!after_upload_.empty() || !after_download_.empty()) {
    server.OnTransferEnd =
        [this, inner = std::move(server.OnTransferEnd)](const TQnTransferRecord& record) {
          // Posted first: a transfer log that cannot be written loses no hook.
          PostTransfer(record);
          if (inner) inner(record);
        };
  }
  // Wrapped only where a handler exists: RunAndTell calls `inner` without a test, and calling an
  // empty std::function raises std::bad_function_call. The same holds for rename below.
  if (!after_delete_.empty() && server.OnDeleteFile) {
    server.OnDeleteFile = [this, inner = std::move(server.OnDeleteFile)](
                              TQnFTPServerThread& session, const std::string& name) {
      RunAndTell(
          session, [&] { inner(session, name); },
          [&](bool complete) {
            THookFacts facts;
            facts.event = "delete";
            facts.user = session.Username();
            facts.client_address = session.PeerIP();
            FilePaths(session, name, facts.ftp_path, facts.local_path);
            facts.complete = complete;
            Post("AfterDelete", after_delete_, facts);
          });
    };
  }
  if (!after_rename_.empty() && server.OnRenameFile) {
    server.OnRenameFile = [this, inner = std::move(server.OnRenameFile)](
                              TQnFTPServerThread& session, const std::string& from,
                              const std::string& to) {
      RunAndTell(
          session, [&] { inner(session, from, to); },
          [&](bool complete) {
            THookFacts facts;
            facts.event = "rename";
            facts.user = session.Username();
            facts.client_address = session.PeerIP();
            FilePaths(session, from, facts.ftp_path, facts.local_path);
            // Both names are resolved against the same current folder and home, each into its own
            // pair of facts.
            FilePaths(session, to, facts.new_ftp_path, facts.new_local_path);
            facts.complete = complete;
            Post("AfterRename", after_rename_, facts);
          });
    };
  }
  if (!after_login_.empty()) {
    server.OnAfterUserLogin =
        [this, inner = std::move(server.OnAfterUserLogin)](TQnFTPServerThread& session) {
          // The earlier handler runs first; if it raises, no log-in is posted.
          if (inner) inner(session);
          PostLogin(session, session.Username(), true);
        };
    server.OnUserLoginFailed = [this, inner = std::move(server.OnUserLoginFailed)](
                                   TQnFTPServerThread& session, const std::string& user) {
      if (inner) inner(session, user);
      PostLogin(session, user, false);
    };
  }
}

// Puts `name` below the current folder and keeps the result only if it is still beneath the home.
// With a home of "/srv/a/" and "docs/x.txt" beneath it, the paths are "/docs/x.txt" and
// "/srv/a/docs/x.txt". A session without a home of its own uses server_root_.
void TServerHooks::FilePaths(const TQnFTPServerThread& session, const std::string& name,
                             std::string& ftp_path, std::string& local_path) const {
  // Folded inside the session's home, as the handlers resolve it.
  const std::string& home = session.HomeDir().empty() ? server_root_ : session.HomeDir();
  const std::optional<std::string> beneath =
      BeneathRoot(home, LocalPath(home, session.CurrentDir() + "/" + name));
  // The outputs stay as the caller passed them, here empty, so MakeHookEvent leaves both names out
  // of the environment.
  if (!beneath) return;
  ftp_path = "/" + *beneath;
  local_path = home + *beneath;
}

void TServerHooks::Post(const std::string& hook, const std::string& program,
                        const THookFacts& facts) {
  runner_.Post(MakeHookEvent(hook, program, facts));
}

// Works from the record alone, without a session: its file name is used as the FTP path as it
// stands, not resolved against a current folder. The size is set for a failed transfer too, so a
// hook must look at QNT_OUTCOME before it relies on the file.
void TServerHooks::PostTransfer(const TQnTransferRecord& record) {
  const bool upload = record.direction == tdReceive;
  const std::string& program = upload ? after_upload_ : after_download_;
  if (program.empty()) return;
  THookFacts facts;
  facts.event = upload ? "upload" : "download";
  facts.user = record.user_name;
  facts.client_address = record.client_ip;
  facts.ftp_path = record.file_name;
  facts.local_path =
      LocalPath(record.home_dir.empty() ? server_root_ : record.home_dir, record.file_name);
  facts.size = record.bytes;
  facts.sha256 = record.sha256;
  facts.complete = record.completed;
  Post(upload ? "AfterUpload" : "AfterDownload", program, facts);
}

// The name is passed separately because a failed log-in reports the name given to the failure
// handler, not the session's own.
void TServerHooks::PostLogin(const TQnFTPServerThread& session, const std::string& user,
                             bool complete) {
  THookFacts facts;
  facts.event = "login";
  facts.user = user;
  facts.client_address = session.PeerIP();
  facts.complete = complete;
  Post("AfterLogin", after_login_, facts);
}
