#include "app/qt/main_window.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>
#include <QTextCursor>

#include "app/qnt_ftp_server_main.h"

namespace {

// Log text is 8-bit; this system's code page is UTF-8.
QString FromText(const std::string& text) { return QString::fromUtf8(text.data(), text.size()); }
std::string ToText(const QString& text) { return text.toUtf8().toStdString(); }

}  // namespace

TMainWindow::TMainWindow(const std::string& working_dir) {
  setWindowTitle("QNT FTP Server");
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

  core_ = std::make_unique<TfmQNTFTPServer>(*this, *this, working_dir);
  connect(btn_save_log_, &QPushButton::clicked, this, [this] { core_->btnSaveLogClick(); });
  connect(btn_reload_, &QPushButton::clicked, this, [this] { core_->Reload(); });
}

TMainWindow::~TMainWindow() { core_.reset(); }

bool TMainWindow::Start() { return core_->Open(); }

void TMainWindow::AppendLine(const std::string& line) {
  // Posting never waits for the window thread, so a session is never held up by
  // it, not even while the window thread waits for the sessions at switch-off.
  QMetaObject::invokeMethod(this, [this, line] { AddLineToLog(line); }, Qt::QueuedConnection);
}

void TMainWindow::AddLineToLog(const std::string& line) {
  // The box's own line break is LF; the last block is empty exactly when the text
  // ends with a line break.
  const std::string last_line = ToText(mem_log_->document()->lastBlock().text());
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
  dialog.setOption(QFileDialog::DontConfirmOverwrite);
  dialog.setDefaultSuffix(QString());
  if (ExecDialog(dialog) != QDialog::Accepted) return false;
  const QStringList files = dialog.selectedFiles();
  if (files.isEmpty()) return false;
  file_name = ToText(files.front());
  return true;
}

std::string TMainWindow::LogText() { return ToText(mem_log_->toPlainText()); }

void TMainWindow::ShowError(const std::string& text) {
  QMessageBox box(QMessageBox::Critical, kProgramTitle, FromText(text), QMessageBox::Ok, this);
  ExecDialog(box);
}

void TMainWindow::ShowThreadError(const std::string& caption, const std::string& text) {
  QMetaObject::invokeMethod(
      this,
      [this, caption, text] {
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
