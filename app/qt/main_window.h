#ifndef QNT_APP_QT_MAIN_WINDOW_H_
#define QNT_APP_QT_MAIN_WINDOW_H_

#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/main_view.h"

class QDialog;
class QLabel;
class QListWidget;
class QMessageBox;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;
class QTableView;
class QTableWidget;
class QTimer;
class TfmQNTFTPServer;
class TSessionsModel;
class TThroughputChart;
struct TQnBanEntry;

// The operator's window: the activity log `memLog` and the buttons `btnSaveLog`
// and `btnReload` (re-reads the configuration while serving) where the
// description puts them; beside them, shown by `btnMonitor` or by widening
// the window, the tabs of the operator's view: the sessions table with Kick,
// Ban address and Trace, the throughput chart, the warnings (failed log-ins,
// failed data connections, refusals at a limit, kicks and bans) apart from
// the activity log with the failures counted by cause, the trace of one
// client, and the bans in force with Lift. The window opens at the described
// geometry the first time and then where the operator left it, on the tab
// last shown.
// It owns the application core and only shows its state, refreshed from the
// core's sessions view a few times a second by a timer, never by a session.
// Created, used and destroyed on the window thread; AppendLine, ShowWarning
// and ShowThreadError may be called from any thread.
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
  // Queues the warning for the warnings list and returns at once.
  void ShowWarning(const std::string& text) override;

  // The tabs' titles.
  static constexpr const char* kSessionsTab = "Sessions";
  static constexpr const char* kChartTab = "Throughput";
  static constexpr const char* kWarningsTab = "Warnings";
  static constexpr const char* kTraceTab = "Trace";
  static constexpr const char* kBansTab = "Bans";
  // The columns of the bans list.
  enum BansColumn { kBanClient, kBanReason, kBanCount, kBanTimeLeft, kBanColumnCount };

  // Takes the core's latest sessions view into the table, the chart and the
  // failure counts; the timer calls it every kRefreshPeriod. Window thread.
  void Refresh();
  static constexpr int kRefreshPeriodMs = 500;
  // The session selected in the table, 0 for none.
  uint64_t SelectedSession() const;
  // Selects the session's row; false when it is not in the table.
  bool SelectSession(uint64_t id);
  // The actions on the selected session. Window thread.
  void KickSelected();
  void BanSelected();
  void TraceSelected();
  void StopTrace();
  // Lifts the ban selected in the bans list.
  void LiftSelected();

  QPlainTextEdit* memLog() const { return mem_log_; }
  QPushButton* btnSaveLog() const { return btn_save_log_; }
  QPushButton* btnReload() const { return btn_reload_; }
  QPushButton* btnMonitor() const { return btn_monitor_; }
  QTabWidget* Tabs() const { return tabs_; }
  QTableView* SessionsTable() const { return sessions_table_; }
  TSessionsModel* SessionsModel() const { return sessions_model_; }
  TThroughputChart* Chart() const { return chart_; }
  QListWidget* Warnings() const { return warnings_; }
  QTableWidget* FailureCauses() const { return failure_causes_; }
  QPlainTextEdit* TracePane() const { return trace_pane_; }
  QLabel* TraceFile() const { return trace_file_; }
  QPushButton* btnKick() const { return btn_kick_; }
  QPushButton* btnBan() const { return btn_ban_; }
  QTableWidget* BansTable() const { return bans_table_; }
  QPushButton* btnLift() const { return btn_lift_; }
  QPushButton* btnTrace() const { return btn_trace_; }
  QPushButton* btnStopTrace() const { return btn_stop_trace_; }
  TfmQNTFTPServer& Core() { return *core_; }

 protected:
  // Runs a modal dialog and returns its result; a seam for tests.
  virtual int ExecDialog(QDialog& dialog);
  // Keeps the tabs beside the log as the window is resized.
  void resizeEvent(QResizeEvent* event) override;

 private:
  // Window thread: adds one line at the end of memLog.
  void AddLineToLog(const std::string& line);
  // Window thread: adds the lines queued since the last call, in order.
  void AddPendingLines();
  // Builds the tabs of the operator's view.
  void BuildTabs();
  // The window's size, place and tab, kept between runs.
  void RestoreWindowState();
  void SaveWindowState() const;
  // Shows or hides the tabs by widening or narrowing the window.
  void ToggleMonitor();
  // Shows the bans in force, keeping the selected one selected.
  void ShowBans(const std::vector<TQnBanEntry>& bans);

  QPlainTextEdit* mem_log_;       // owned by the widget tree
  QPushButton* btn_save_log_;     // owned by the widget tree
  QPushButton* btn_reload_;       // owned by the widget tree
  QPushButton* btn_monitor_;      // the widgets below too
  QTabWidget* tabs_;
  QTableView* sessions_table_;
  TSessionsModel* sessions_model_;
  QPushButton* btn_kick_;
  QPushButton* btn_ban_;
  QPushButton* btn_trace_;
  QPushButton* btn_stop_trace_;
  TThroughputChart* chart_;
  QListWidget* warnings_;
  QTableWidget* failure_causes_;
  QPlainTextEdit* trace_pane_;
  QLabel* trace_file_;
  QTableWidget* bans_table_;
  QPushButton* btn_lift_;
  QTimer* refresh_timer_;
  std::mutex pending_mutex_;
  std::vector<std::string> pending_lines_;  // guarded by pending_mutex_
  uint64_t traced_session_ = 0;  // the session being traced, 0 for none
  QPointer<QMessageBox> thread_error_box_;  // deletes itself when closed
  std::unique_ptr<TfmQNTFTPServer> core_;
};

#endif  // QNT_APP_QT_MAIN_WINDOW_H_
