/*
 * Puts the application core on screen and passes the operator's clicks on to it. Log lines,
 * warnings, trace lines and thread errors are pushed by the core and queued to the window thread
 * before a widget is touched. Sessions, totals and bans are pulled instead, by a timer that takes
 * one view of them in Refresh. Actions go the other way, from the selected row to a session id or
 * an address and on to the core. The core holds the window as its sink and view, so it is created
 * after the widgets and destroyed before them.
 */
#include "app/qt/main_window.h"

#include <QDateTime>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QSplitter>
#include <QTabWidget>
#include <QTableView>
#include <QTableWidget>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>

#include "app/qnt_ftp_server_main.h"
#include "app/qt/sessions_model.h"
#include "app/qt/throughput_chart.h"
#include "app/session_monitor.h"

namespace {

// Log text is 8-bit; this system's code page is UTF-8.
QString FromText(const std::string& text) { return QString::fromUtf8(text.data(), text.size()); }
std::string ToText(const QString& text) { return text.toUtf8().toStdString(); }

// Where the tabs begin: right of the log, which keeps its described place.
constexpr int kTabsLeft = 289;
// The size the monitor button widens the window to.
constexpr int kMonitorWidth = 1100;
constexpr int kMonitorHeight = 560;
// The warnings list keeps this many, the newest.
constexpr int kMaxWarnings = 5000;
// How long appended lines wait to go into memLog together.
constexpr int kLogBatchMs = 50;
// The trace pane keeps this many lines, the newest (the file keeps all).
constexpr int kMaxTraceLines = 20000;

// The failure causes as the window's table names them, in TQnDataFailureCause order.
const char* const kCauseTitles[kDataFailureCauseCount] = {
    "passive port: client never connected",
    "passive port: another address connected",
    "active connect refused or timed out",
    "TLS handshake failed",
    "TLS session not resumed",
    "TLS closed without close_notify",
    "transfer stalled",
    "connection reset by the client",
};

// Saving and restoring both come through here, so they reach the same store. QSettings cannot be
// copied; the returned object is built directly in the caller's variable.
QSettings WindowSettings() { return QSettings("QNT", "QNTFTPServer"); }

// A ban's time left as H:MM:SS.
QString TimeLeftText(std::chrono::seconds left) {
  // Hours are neither padded nor wrapped into days: 3725 seconds give 1:02:05 and 90000 give
  // 25:00:00.
  const long long seconds = left.count();
  return QString("%1:%2:%3")
      .arg(seconds / 3600)
      .arg(seconds / 60 % 60, 2, 10, QChar('0'))
      .arg(seconds % 60, 2, 10, QChar('0'));
}

}  // namespace

// The order matters: first the widgets, then the core that reports to them, then the timer whose
// Refresh needs both, and last the saved state, which needs the tabs.
TMainWindow::TMainWindow(const std::string& working_dir) {
  setWindowTitle("QNT FTP Server");
  // At this width the tabs would get 299 - 289 - 8 = 2 pixels, so resizeEvent hides them.
  // ToggleMonitor narrows the window to the same size.
  setGeometry(274, 158, 299, 229);
  QFont font("MS Sans Serif");
  font.setPointSize(8);
  setFont(font);
  QPalette face = palette();
  face.setColor(QPalette::Window, face.color(QPalette::Button));
  setPalette(face);
  setAutoFillBackground(true);

  // No layout: both controls keep their place and size when the window is resized.
  mem_log_ = new QPlainTextEdit(this);
  mem_log_->setObjectName("memLog");
  mem_log_->setGeometry(8, 40, 273, 145);
  mem_log_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  // With no scroll bars the view follows the text cursor, which AddLineToLog moves to the end.
  mem_log_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  mem_log_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

  btn_save_log_ = new QPushButton("SaveLog", this);
  btn_save_log_->setObjectName("btnSaveLog");
  btn_save_log_->setGeometry(8, 8, 75, 25);
  setTabOrder(mem_log_, btn_save_log_);

  // Accounts, rights, certificate and settings again, without a restart.
  btn_reload_ = new QPushButton("Reload", this);
  btn_reload_->setObjectName("btnReload");
  btn_reload_->setGeometry(88, 8, 75, 25);
  setTabOrder(btn_save_log_, btn_reload_);

  // Shows the operator's view beside the log.
  btn_monitor_ = new QPushButton("Monitor", this);
  btn_monitor_->setObjectName("btnMonitor");
  btn_monitor_->setGeometry(168, 8, 75, 25);
  setTabOrder(btn_reload_, btn_monitor_);
  BuildTabs();

  // The window is passed twice, once as the log sink and once as the view. The core can call
  // either as soon as it exists, so memLog and the tabs must be built by now.
  core_ = std::make_unique<TfmQNTFTPServer>(*this, *this, working_dir);
  connect(btn_save_log_, &QPushButton::clicked, this, [this] { core_->btnSaveLogClick(); });
  connect(btn_reload_, &QPushButton::clicked, this, [this] { core_->Reload(); });
  connect(btn_monitor_, &QPushButton::clicked, this, [this] { ToggleMonitor(); });
  refresh_timer_ = new QTimer(this);
  connect(refresh_timer_, &QTimer::timeout, this, [this] { Refresh(); });
  refresh_timer_->start(kRefreshPeriodMs);
  RestoreWindowState();
}

// The state is saved while the tabs still exist, and the timer is stopped so that no Refresh
// reaches a core that is gone. The core is reset here rather than left to member destruction:
// during this body its calls still arrive at this class's overrides, with the queue, the mutex and
// the widgets alive. Calls still queued for the window are dropped by Qt when it is destroyed.
TMainWindow::~TMainWindow() {
  SaveWindowState();
  refresh_timer_->stop();
  core_.reset();
}

// The order of the addTab calls is part of the saved state: SaveWindowState stores the tab's
// index, so moving a page makes an older stored index open a different tab.
void TMainWindow::BuildTabs() {
  tabs_ = new QTabWidget(this);
  tabs_->setObjectName("tabs");

  auto* sessions = new QWidget;
  auto* sessions_layout = new QVBoxLayout(sessions);
  auto* actions = new QHBoxLayout;
  btn_kick_ = new QPushButton("Kick");
  btn_ban_ = new QPushButton("Ban address");
  btn_trace_ = new QPushButton("Trace");
  btn_stop_trace_ = new QPushButton("Stop trace");
  btn_stop_trace_->setEnabled(false);
  for (QPushButton* button : {btn_kick_, btn_ban_, btn_trace_, btn_stop_trace_}) {
    actions->addWidget(button);
  }
  actions->addStretch();
  sessions_layout->addLayout(actions);
  // A view does not own its model, so the window is made the model's parent and deletes it.
  sessions_model_ = new TSessionsModel(this);
  sessions_table_ = new QTableView;
  sessions_table_->setModel(sessions_model_);
  sessions_table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  // SelectedSession reads just the first selected row, which is enough because no more than one
  // can be selected.
  sessions_table_->setSelectionMode(QAbstractItemView::SingleSelection);
  sessions_table_->verticalHeader()->setVisible(false);
  // Fixed row heights and no per-row sizing keep a thousand rows cheap.
  sessions_table_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  sessions_table_->verticalHeader()->setDefaultSectionSize(sessions_table_->fontMetrics().height() + 6);
  sessions_table_->setWordWrap(false);
  // One width for each column, in the order of the model's column enum. A column added there
  // without a width here would get 0 and be invisible, with no error from the compiler.
  const int widths[TSessionsModel::kColumnCount] = {50, 110, 110, 140, 90, 140, 150, 90, 90, 100};
  for (int column = 0; column < TSessionsModel::kColumnCount; ++column) {
    sessions_table_->horizontalHeader()->resizeSection(column, widths[column]);
  }
  sessions_table_->horizontalHeader()->setStretchLastSection(true);
  sessions_layout->addWidget(sessions_table_);
  tabs_->addTab(sessions, kSessionsTab);
  connect(btn_kick_, &QPushButton::clicked, this, [this] { KickSelected(); });
  connect(btn_ban_, &QPushButton::clicked, this, [this] { BanSelected(); });
  connect(btn_trace_, &QPushButton::clicked, this, [this] { TraceSelected(); });
  connect(btn_stop_trace_, &QPushButton::clicked, this, [this] { StopTrace(); });

  chart_ = new TThroughputChart;
  tabs_->addTab(chart_, kChartTab);

  auto* warnings = new QSplitter(Qt::Vertical);
  warnings_ = new QListWidget;
  warnings_->setObjectName("warnings");
  warnings->addWidget(warnings_);
  failure_causes_ = new QTableWidget(kDataFailureCauseCount, 2);
  failure_causes_->setHorizontalHeaderLabels({"Data connections failed because", "Count"});
  failure_causes_->verticalHeader()->setVisible(false);
  failure_causes_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
  failure_causes_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  for (int cause = 0; cause < kDataFailureCauseCount; ++cause) {
    // The cells are created once here, so Refresh can set the text of a count without testing for
    // a missing item.
    failure_causes_->setItem(cause, 0, new QTableWidgetItem(kCauseTitles[cause]));
    failure_causes_->setItem(cause, 1, new QTableWidgetItem("0"));
    failure_causes_->item(cause, 1)->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
  }
  warnings->addWidget(failure_causes_);
  tabs_->addTab(warnings, kWarningsTab);

  auto* trace = new QWidget;
  auto* trace_layout = new QVBoxLayout(trace);
  trace_file_ = new QLabel("No session traced.");
  trace_file_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  trace_layout->addWidget(trace_file_);
  trace_pane_ = new QPlainTextEdit;
  trace_pane_->setReadOnly(true);
  // When the limit is passed, the pane itself drops lines from the top.
  trace_pane_->setMaximumBlockCount(kMaxTraceLines);
  trace_pane_->setFont(QFont("Monospace"));
  trace_layout->addWidget(trace_pane_);
  tabs_->addTab(trace, kTraceTab);

  auto* bans = new QWidget;
  auto* bans_layout = new QVBoxLayout(bans);
  auto* bans_actions = new QHBoxLayout;
  btn_lift_ = new QPushButton("Lift");
  bans_actions->addWidget(btn_lift_);
  bans_actions->addStretch();
  bans_layout->addLayout(bans_actions);
  // Starts without rows; ShowBans adds rows and their cells as bans appear.
  bans_table_ = new QTableWidget(0, kBanColumnCount);
  bans_table_->setObjectName("bans");
  bans_table_->setHorizontalHeaderLabels({"Address", "Reason", "Count", "Time left"});
  bans_table_->verticalHeader()->setVisible(false);
  bans_table_->horizontalHeader()->setSectionResizeMode(kBanReason, QHeaderView::Stretch);
  bans_table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  bans_table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  bans_table_->setSelectionMode(QAbstractItemView::SingleSelection);
  bans_layout->addWidget(bans_table_);
  tabs_->addTab(bans, kBansTab);
  connect(btn_lift_, &QPushButton::clicked, this, [this] { LiftSelected(); });
}

void TMainWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The space right of the log less a margin of 8: a window 1100 wide gives the tabs 803. They are
  // shown from 100 up, that is from a window width of 397. Both sizes are held at 0 or more
  // because a small window would make them negative.
  const int width = this->width() - kTabsLeft - 8;
  tabs_->setGeometry(kTabsLeft, 8, std::max(width, 0), std::max(height() - 16, 0));
  tabs_->setVisible(width >= 100);
}

void TMainWindow::ToggleMonitor() {
  // Resizing is all that is done here; resizeEvent then shows or hides the tabs. Opening takes the
  // larger of the present and the monitor size, so a window already taller than 560 keeps its
  // height. Closing goes back to the small size whatever the size was before.
  if (tabs_->isVisible()) {
    resize(299, 229);
  } else {
    resize(std::max(width(), kMonitorWidth), std::max(height(), kMonitorHeight));
  }
}

void TMainWindow::RestoreWindowState() {
  QSettings settings = WindowSettings();
  // Nothing is stored on the first run, and the geometry set by the constructor then stays.
  const QByteArray geometry = settings.value("window/geometry").toByteArray();
  if (!geometry.isEmpty()) restoreGeometry(geometry);
  // The clamp keeps an index stored with a different set of tabs usable: with five tabs, a stored
  // 7 selects index 4.
  tabs_->setCurrentIndex(std::clamp(settings.value("window/tab", 0).toInt(), 0, tabs_->count() - 1));
  // Places and hides or shows the tabs at once, without waiting for a resize event, which a window
  // not yet shown may not have had.
  resizeEvent(nullptr);
}

void TMainWindow::SaveWindowState() const {
  QSettings settings = WindowSettings();
  settings.setValue("window/geometry", saveGeometry());
  settings.setValue("window/tab", tabs_->currentIndex());
}

void TMainWindow::Refresh() {
  // The pointer is held for the whole method, so the table, the chart, the counts and the bans all
  // come from the same view even if the core publishes a newer one meanwhile.
  const std::shared_ptr<const TSessionsView> view = core_->SessionsView();
  sessions_model_->Update(view->rows);
  chart_->SetHistory(view->history);
  for (int cause = 0; cause < kDataFailureCauseCount; ++cause) {
    failure_causes_->item(cause, 1)->setText(QString::number(view->totals.data_failures[cause]));
  }
  ShowBans(view->totals.bans);
  // A traced session that ended closed its trace itself.
  if (traced_session_ != 0 &&
      std::none_of(view->rows.begin(), view->rows.end(),
                   [this](const TSessionRow& row) { return row.id == traced_session_; })) {
    // Just the id is forgotten; the core is not asked to stop anything. The trace pane and the
    // file label keep what they show, so the operator can still read the finished trace.
    traced_session_ = 0;
  }
  btn_stop_trace_->setEnabled(traced_session_ != 0);
}

uint64_t TMainWindow::SelectedSession() const {
  const QModelIndexList rows = sessions_table_->selectionModel()->selectedRows();
  // The table shows the model directly, with no sorting proxy between, so a row number of the view
  // is also one of the model.
  return rows.isEmpty() ? 0 : sessions_model_->SessionId(rows.front().row());
}

bool TMainWindow::SelectSession(uint64_t id) {
  for (int row = 0; row < sessions_model_->rowCount(); ++row) {
    if (sessions_model_->SessionId(row) != id) continue;
    sessions_table_->selectRow(row);
    return true;
  }
  return false;
}

// The button stays enabled without a selection; id 0 then makes the click do nothing. The same
// holds for BanSelected.
void TMainWindow::KickSelected() {
  const uint64_t id = SelectedSession();
  if (id != 0) core_->Kick(id);
}

void TMainWindow::BanSelected() {
  const uint64_t id = SelectedSession();
  if (id != 0) core_->BanAddressOf(id);
}

void TMainWindow::ShowBans(const std::vector<TQnBanEntry>& bans) {
  const QList<QTableWidgetItem*> selected = bans_table_->selectedItems();
  // The selection is remembered by address, as row numbers shift: when the ban in row 0 ends, the
  // one in row 1 moves up.
  const QString kept = selected.isEmpty() ? QString()
                                          : bans_table_->item(selected.front()->row(), kBanClient)->text();
  // Shrinking deletes the cells of the rows cut off. Growing adds rows without cells, which is why
  // the loop below creates an item where it finds none and otherwise reuses it.
  bans_table_->setRowCount(static_cast<int>(bans.size()));
  for (int row = 0; row < static_cast<int>(bans.size()); ++row) {
    const TQnBanEntry& ban = bans[static_cast<size_t>(row)];
    // The order must match BansColumn, since the column number is the index here.
    const QString cells[kBanColumnCount] = {FromText(ban.client), FromText(ban.reason),
                                            QString::number(ban.count), TimeLeftText(ban.left)};
    for (int column = 0; column < kBanColumnCount; ++column) {
      QTableWidgetItem* item = bans_table_->item(row, column);
      if (item == nullptr) {
        item = new QTableWidgetItem;
        bans_table_->setItem(row, column, item);
      }
      item->setText(cells[column]);
    }
  }
  // Qt keeps a selection by position. Were it not cleared, the end of the selected ban could leave
  // its neighbour selected, and Lift would then act on the wrong address.
  bans_table_->clearSelection();
  for (int row = 0; !kept.isEmpty() && row < bans_table_->rowCount(); ++row) {
    if (bans_table_->item(row, kBanClient)->text() == kept) bans_table_->selectRow(row);
  }
  // The table's parent is its page, which is what the tab widget knows. Three bans give the title
  // "Bans (3)", none gives "Bans".
  tabs_->setTabText(tabs_->indexOf(bans_table_->parentWidget()),
                    bans.empty() ? QString(kBansTab) : QString("%1 (%2)").arg(kBansTab).arg(bans.size()));
}

void TMainWindow::LiftSelected() {
  const QList<QTableWidgetItem*> selected = bans_table_->selectedItems();
  if (selected.isEmpty()) return;
  // The cell's text is the key given to the core, so this column must hold the plain address with
  // nothing added.
  const std::string client = ToText(bans_table_->item(selected.front()->row(), kBanClient)->text());
  core_->LiftBan(client);
}

void TMainWindow::TraceSelected() {
  const uint64_t id = SelectedSession();
  if (id == 0) return;
  // One id is all the window remembers, so an earlier trace is ended before another begins. This
  // also leaves the id at 0 and the stop button disabled if the start below fails.
  StopTrace();
  trace_pane_->clear();
  std::string file;
  try {
    // The callback captures the line by value, because the queued part runs after the callback has
    // returned and the reference may be gone.
    file = core_->StartTrace(id, [this](const std::string& line) {
      QMetaObject::invokeMethod(
          this, [this, line] { trace_pane_->appendPlainText(FromText(line)); },
          Qt::QueuedConnection);
    });
  } catch (const std::exception& error) {
    ShowError(ErrorBoxText(error.what()));
    return;
  }
  // No file name means that no trace was started, so nothing is recorded as being traced.
  if (file.empty()) return;
  traced_session_ = id;
  trace_file_->setText(QString("Session %1, written to %2").arg(id).arg(FromText(file)));
  btn_stop_trace_->setEnabled(true);
  tabs_->setCurrentIndex(tabs_->indexOf(trace_pane_->parentWidget()));
}

void TMainWindow::StopTrace() {
  // Makes the call harmless with no trace running; TraceSelected relies on this.
  if (traced_session_ == 0) return;
  core_->StopTrace(traced_session_);
  traced_session_ = 0;
  btn_stop_trace_->setEnabled(false);
}

void TMainWindow::ShowWarning(const std::string& text) {
  // The time is taken in the calling thread, before queueing, so it tells when the warning was
  // raised, not when the window got round to showing it.
  const QString stamped = QDateTime::currentDateTime().toString("HH:mm:ss ") + FromText(text);
  QMetaObject::invokeMethod(
      this,
      [this, stamped] {
        auto* item = new QListWidgetItem(stamped);
        // Marked apart from the activity log's lines.
        item->setForeground(QColor(170, 0, 0));
        // The list owns the item from here on. takeItem gives that ownership back, so the oldest
        // items must be deleted by hand.
        warnings_->addItem(item);
        while (warnings_->count() > kMaxWarnings) delete warnings_->takeItem(0);
        warnings_->scrollToBottom();
        // The number is that of the warnings kept, so it stops rising at kMaxWarnings.
        tabs_->setTabText(tabs_->indexOf(warnings_->parentWidget()),
                          QString("%1 (%2)").arg(kWarningsTab).arg(warnings_->count()));
      },
      Qt::QueuedConnection);
}

bool TMainWindow::Start() { return core_->Open(); }

void TMainWindow::AppendLine(const std::string& line) {
  // Posting never waits for the window thread, so a session is never held up by
  // it, not even while the window thread waits for the sessions at switch-off.
  // The lock guards only the queue. Lines go into memLog in batches: one
  // insertion and one repaint for each line cost the window thread and the
  // display more than a session's own work for a small download.
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    // The line that finds the queue empty schedules the batch. If three lines come within the
    // wait, the first posts the call and the other two are just stored. The test and the push
    // share one lock, so two threads cannot both be first.
    first = pending_lines_.empty();
    pending_lines_.push_back(line);
  }
  if (!first) return;
  QMetaObject::invokeMethod(
      this, [this] { QTimer::singleShot(kLogBatchMs, this, [this] { AddPendingLines(); }); },
      Qt::QueuedConnection);
}

void TMainWindow::AddPendingLines() {
  std::vector<std::string> lines;
  {
    // The swap empties the queue under the lock, and the slow insertion runs after it is released.
    // The next line then finds the queue empty and schedules again. When LogText has already
    // fetched the lines, the timer's later call adds whatever has come since, perhaps nothing.
    std::lock_guard<std::mutex> lock(pending_mutex_);
    lines.swap(pending_lines_);
  }
  for (const std::string& line : lines) AddLineToLog(line);
}

void TMainWindow::AddLineToLog(const std::string& line) {
  // The box's own line break is LF; the last block is empty exactly when the text
  // ends with a line break.
  const std::string last_line = ToText(mem_log_->document()->lastBlock().text());
  // A cursor of its own on the document, so the insertion lands at the end wherever the operator
  // has clicked or selected text.
  QTextCursor cursor(mem_log_->document());
  cursor.movePosition(QTextCursor::End);
  cursor.insertText(FromText(LogInsertion(last_line, line, "\n")));
  // The insertion point goes to the end with the new line, so that the box
  // follows its newest line rather than keep showing its first ones.
  mem_log_->setTextCursor(cursor);
  mem_log_->ensureCursorVisible();
}

bool TMainWindow::ExecuteSaveDialog(std::string& file_name) {
  QFileDialog dialog(this);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  // "*" is what matches every name here, as "*.*" does on other systems.
  dialog.setNameFilters({"Log File (*.log)", "All Files (*)"});
  dialog.selectNameFilter("Log File (*.log)");
  // The dialog returns an existing file's name without asking about it.
  dialog.setOption(QFileDialog::DontConfirmOverwrite);
  // With no default suffix a typed name comes back as it is: "run1" does not become "run1.log".
  dialog.setDefaultSuffix(QString());
  // On cancel, file_name is left unchanged.
  if (ExecDialog(dialog) != QDialog::Accepted) return false;
  const QStringList files = dialog.selectedFiles();
  if (files.isEmpty()) return false;
  file_name = ToText(files.front());
  return true;
}

std::string TMainWindow::LogText() {
  AddPendingLines();  // what the log holds up to now
  return ToText(mem_log_->toPlainText());
}

void TMainWindow::ShowError(const std::string& text) {
  // This blocks the caller until the box is closed, but its event loop keeps running, so the timer
  // and queued log lines are still handled meanwhile.
  QMessageBox box(QMessageBox::Critical, kProgramTitle, FromText(text), QMessageBox::Ok, this);
  ExecDialog(box);
}

void TMainWindow::ShowThreadError(const std::string& caption, const std::string& text) {
  QMetaObject::invokeMethod(
      this,
      [this, caption, text] {
        // The pointer turns null by itself when the closed box is deleted, so the next error
        // builds a new one. While a box is open, it is reused with its title and text replaced.
        if (thread_error_box_ == nullptr) {
          thread_error_box_ = new QMessageBox(QMessageBox::Critical, FromText(caption), QString(),
                                              QMessageBox::Ok, this);
          thread_error_box_->setAttribute(Qt::WA_DeleteOnClose);
          thread_error_box_->setWindowModality(Qt::NonModal);
        }
        thread_error_box_->setWindowTitle(FromText(caption));
        thread_error_box_->setText(FromText(text));
        thread_error_box_->show();
      },
      Qt::QueuedConnection);
}

int TMainWindow::ExecDialog(QDialog& dialog) { return dialog.exec(); }
