#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "app/console/service_status.h"
#include "app/console/who.h"
#include "app/main_view.h"
#include "app/qnt_ftp_server_main.h"
#include "app/session_monitor.h"
#include "net/socket_handle.h"
#include "platform/file_system.h"
#include "platform/termination_signal.h"
#include "platform/text.h"
#include "platform/thread_memory.h"

namespace {

// Each log line goes to standard output whole, in one write, as it is appended.
class TConsoleLog : public TLogSink {
 public:
  TConsoleLog() {
    // Unbuffered: fwrite hands the whole line to the system in one write.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
  }

  void AppendLine(const std::string& line) override {
    const std::string text = line + "\n";
    std::lock_guard<std::mutex> lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;  // guards stdout, so that lines of two sessions never interleave
};

// Without a window: errors go to standard error, and there is no save dialog.
class TConsoleView : public TMainView {
 public:
  bool ExecuteSaveDialog(std::string&) override { return false; }
  std::string LogText() override { return std::string(); }
  void ShowError(const std::string& text) override {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
  }
  void ShowThreadError(const std::string& caption, const std::string& text) override {
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
    std::fflush(stderr);
  }
};

constexpr const char* kHelpText =
    "Usage: qntftpd [--help | --version | --who]\n"
    "\n"
    "QNT FTP Server, console program. Serves FTP with the settings of\n"
    "Config/Config.ini, Config/Accounts.txt and Config/Welcome.txt under the\n"
    "working directory (and Config/Users.ini when it exists); the activity log\n"
    "goes to standard output, start-up messages and errors to standard error.\n"
    "SIGHUP reloads the accounts, Users.ini, the certificate and the settings\n"
    "that can change while serving; SIGINT or SIGTERM stops it.\n"
    "\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and exit\n"
    "  --who      print the sessions of the server running in this working\n"
    "             directory (through its [Metrics] listener) and exit\n";

// What the command line asks for: nothing (serve), a text to print, or a
// mistake, told on standard error with exit status 2.
enum class TCommandLine { kServe, kPrinted, kWho, kMistaken };

TCommandLine ReadCommandLine(int argc, char** argv) {
  if (argc <= 1) return TCommandLine::kServe;
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kHelpText, stdout);
    return TCommandLine::kPrinted;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("qntftpd (QNT FTP Server) %s\n", QN_VERSION);
    return TCommandLine::kPrinted;
  }
  if (argc == 2 && std::strcmp(argv[1], "--who") == 0) return TCommandLine::kWho;
  const char* unexpected = argc == 2 ? argv[1] : argv[2];
  std::fprintf(stderr, "qntftpd: unexpected argument \"%s\"; try \"qntftpd --help\"\n",
               unexpected);
  return TCommandLine::kMistaken;
}

// The one start-up line: what the server listens on and what it serves.
void ReportServing(TfmQNTFTPServer& server) {
  for (const auto& binding : server.QnFTPServer().Bindings()) {
    const bool implicit_tls = binding->Port() == server.QnFTPServer().ImplicitTlsPort();
    std::fprintf(stderr, "qntftpd: serving %s port %d%s, root folder %s\n",
                 binding->IP().c_str(), binding->Port(), implicit_tls ? " (implicit TLS)" : "",
                 server.ServerRoot().c_str());
  }
  std::fflush(stderr);
}

// The service status line: "12 sessions, 3 transfers, 41.0 MB/s down".
std::string StatusLine(const TSessionsView& view) {
  const double down = view.history.empty() ? 0 : view.history.back().down;
  const double up = view.history.empty() ? 0 : view.history.back().up;
  return StrFormat("%zu sessions, %d transfers, %.1f MB/s down, %.1f MB/s up", view.rows.size(),
                   view.transfers, down / 1e6, up / 1e6);
}

}  // namespace

// The console program. Without arguments it reads the configuration under the
// working directory and runs until SIGINT or SIGTERM, then switches the server
// off and ends with 0; a failed start-up ends with 1. --help and --version
// print and end with 0 before anything is read; any other argument ends with 2.
int main(int argc, char** argv) {
  switch (ReadCommandLine(argc, argv)) {
    case TCommandLine::kServe: break;
    case TCommandLine::kPrinted: return 0;
    case TCommandLine::kWho: return PrintSessions(GetCurrentDir());
    case TCommandLine::kMistaken: return 2;
  }
  // Before the server starts any thread, so that every thread inherits the mask
  // and shares the allocator's arenas.
  BlockTerminationSignals();
  ShareThreadArenas();
  TConsoleLog log;
  TConsoleView view;
  TfmQNTFTPServer server(log, view, GetCurrentDir());
  // Once a second or so, what the service manager shows.
  int samples = 0;
  server.SetSampleHandler([&samples](const TSessionsView& sessions) {
    if (samples++ % 4 == 0) TellServiceStatus(StatusLine(sessions));
  });
  if (!server.Open()) return 1;
  ReportServing(server);
  TellServiceReady(StatusLine(*server.SessionsView()));
  WaitForTerminationSignal(
      [](void* core) { static_cast<TfmQNTFTPServer*>(core)->Reload(); }, &server);
  TellServiceStopping();
  return 0;  // leaving the scope switches the server off first
}
