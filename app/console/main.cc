#include <cstdio>
#include <mutex>
#include <string>

#include "app/main_view.h"
#include "app/qnt_ftp_server_main.h"
#include "platform/file_system.h"
#include "platform/termination_signal.h"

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

}  // namespace

// The console program: no arguments; the configuration is read under the working
// directory. Runs until SIGINT or SIGTERM, then switches the server off and ends
// with 0; a failed start-up ends with 1.
int main() {
  // Before the server starts any thread, so that every thread inherits the mask.
  BlockTerminationSignals();
  TConsoleLog log;
  TConsoleView view;
  TfmQNTFTPServer server(log, view, GetCurrentDir());
  if (!server.Open()) return 1;
  WaitForTerminationSignal();
  return 0;  // leaving the scope switches the server off first
}
