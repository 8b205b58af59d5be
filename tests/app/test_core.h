#ifndef QNT_TESTS_APP_TEST_CORE_H_
#define QNT_TESTS_APP_TEST_CORE_H_

#include <mutex>
#include <string>
#include <vector>

#include "app/main_view.h"
#include "app/qnt_ftp_server_main.h"

// A log sink that keeps the lines; safe for many threads.
class TMemoryLog : public TLogSink {
 public:
  void AppendLine(const std::string& line) override;
  std::vector<std::string> Lines() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;  // guarded by mutex_
};

// A view whose dialog answers with a prepared name and which records errors.
class TRecordingView : public TMainView {
 public:
  bool ExecuteSaveDialog(std::string& file_name) override;
  std::string LogText() override { return log_text; }
  void ShowError(const std::string& text) override { errors.push_back(text); }
  void ShowThreadError(const std::string& caption, const std::string& text) override {
    errors.push_back(caption + ": " + text);
  }

  bool cancel = false;
  std::string chosen_file;
  std::string log_text;
  std::vector<std::string> errors;
  int dialogs = 0;
};

// The application core with its replies to clients recorded (in wire form)
// instead of sent.
class TTestCore : public TfmQNTFTPServer {
 public:
  TTestCore(TLogSink& log, TMainView& view, std::string working_dir)
      : TfmQNTFTPServer(log, view, std::move(working_dir)) {}
  std::vector<std::string> Replies() const;

 protected:
  void SendReply(TQnFTPServerThread& session, const TQnRFCReply& reply) override;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> replies_;  // guarded by mutex_
};

#endif  // QNT_TESTS_APP_TEST_CORE_H_
