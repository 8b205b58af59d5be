#ifndef QNT_APP_QT_MAIN_WINDOW_H_
#define QNT_APP_QT_MAIN_WINDOW_H_

#include <QPointer>
#include <QWidget>
#include <memory>
#include <string>

#include "app/main_view.h"

class QDialog;
class QMessageBox;
class QPlainTextEdit;
class QPushButton;
class TfmQNTFTPServer;

// The operator's window: the activity log `memLog` and the buttons `btnSaveLog`
// and `btnReload` (re-reads the configuration while serving).
// It owns the application core and only shows its state. Created, used and
// destroyed on the window thread; AppendLine alone may be called from any thread.
class TMainWindow : public QWidget, public TLogSink, public TMainView {
 public:
  // Builds the window and the core, whose configuration is read under
  // `working_dir` by Start.
  explicit TMainWindow(const std::string& working_dir);
  // Switches the server off (waiting for its sessions) before any widget goes.
  ~TMainWindow() override;

  // Runs the core's start-up; a failure is shown in the error box and leaves the
  // window usable with the server off. True when the server listens.
  bool Start();

  // Queues the line for the window thread and returns at once.
  void AppendLine(const std::string& line) override;
  bool ExecuteSaveDialog(std::string& file_name) override;
  std::string LogText() override;
  void ShowError(const std::string& text) override;
  // Queues the error for a non-modal box on the window thread (one box, showing
  // the latest error) and returns at once.
  void ShowThreadError(const std::string& caption, const std::string& text) override;

  QPlainTextEdit* memLog() const { return mem_log_; }
  QPushButton* btnSaveLog() const { return btn_save_log_; }
  QPushButton* btnReload() const { return btn_reload_; }
  TfmQNTFTPServer& Core() { return *core_; }

 protected:
  // Runs a modal dialog and returns its result; a seam for tests.
  virtual int ExecDialog(QDialog& dialog);

 private:
  // Window thread: adds one line at the end of memLog.
  void AddLineToLog(const std::string& line);

  QPlainTextEdit* mem_log_;       // owned by the widget tree
  QPushButton* btn_save_log_;     // owned by the widget tree
  QPushButton* btn_reload_;       // owned by the widget tree
  QPointer<QMessageBox> thread_error_box_;  // deletes itself when closed
  std::unique_ptr<TfmQNTFTPServer> core_;
};

#endif  // QNT_APP_QT_MAIN_WINDOW_H_
