/*
 * Drives the main window on Qt's event loop and checks its layout, log box, save and reload
 * buttons and error boxes. TTestWindow hands modal dialogs to a routine of the test, so a click
 * returns with nobody at the screen. Logged lines and thread errors reach the widgets through the
 * event loop, so tests call ProcessEventsUntil before they look for them. Each test starts with
 * cleared settings and a fresh working folder, and main creates the application before a window is
 * built.
 */
#include "app/qt/main_window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSettings>
#include <QStandardPaths>
#include <QTextBlock>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "app/qnt_ftp_server_main.h"
#include "tests/app/temp_folder.h"

namespace {

// The window with its modal dialogs replaced by a routine of the test.
class TTestWindow : public TMainWindow {
 public:
  using TMainWindow::TMainWindow;
  // Gets each dialog and returns its result code; while it is empty, dialogs count as rejected.
  std::function<int(QDialog&)> on_dialog;
  int dialogs = 0;

 protected:
  int ExecDialog(QDialog& dialog) override {
    ++dialogs;
    return on_dialog ? on_dialog(dialog) : QDialog::Rejected;
  }
};

// Runs the window thread's queued calls until `done` holds or 10 s have passed.
bool ProcessEventsUntil(const std::function<bool()>& done) {
  QElapsedTimer timer;
  timer.start();
  // A pass handles pending events for at most 50 ms before `done` is asked again.
  while (!done() && timer.elapsed() < 10000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  // Asked once more, so a condition met by the last pass still counts.
  return done();
}

// Each logged line leaves an empty block after it, so the text of one line ends in a newline, as
// in "one\n".
std::string BoxText(TTestWindow& window) { return window.memLog()->toPlainText().toStdString(); }

// Answers the save dialog with `file`, after checking how it is set up.
std::function<int(QDialog&)> ChooseFile(const std::string& file) {
  return [file](QDialog& dialog) {
    auto* save = dynamic_cast<QFileDialog*>(&dialog);
    EXPECT_NE(save, nullptr);
    // EXPECT_NE records the failure but does not leave the routine; without this return the next
    // line would use a null pointer.
    if (save == nullptr) return int(QDialog::Rejected);
    EXPECT_EQ(save->acceptMode(), QFileDialog::AcceptSave);
    EXPECT_EQ(save->nameFilters(), QStringList({"Log File (*.log)", "All Files (*)"}));
    EXPECT_EQ(save->selectedNameFilter(), "Log File (*.log)");
    // With this option and the empty suffix below, the chosen name is used as it stands: no
    // question about an existing file and no ".log" added.
    EXPECT_TRUE(save->testOption(QFileDialog::DontConfirmOverwrite));
    EXPECT_TRUE(save->defaultSuffix().isEmpty());
    save->selectFile(QString::fromStdString(file));
    return int(QDialog::Accepted);
  };
}

class MainWindowTest : public ::testing::Test {
 protected:
  // No geometry remembered from an earlier window.
  static bool Forget() {
    QSettings("QNT", "QNTFTPServer").clear();
    return true;
  }
  // Members are initialised in the order they are declared, so the settings are cleared before
  // window_ is built. Moving this below window_ would let an earlier test's geometry through.
  bool forgotten_ = Forget();
  // Declared before window_, which takes its path, and so also destroyed after the window.
  TTempFolder folder_;  // a working directory without any configuration
  TTestWindow window_{folder_.Path().string()};
};

TEST_F(MainWindowTest, HasTheControlsOfTheOperatorWindow) {
  EXPECT_EQ(window_.windowTitle(), "QNT FTP Server");
  EXPECT_EQ(window_.geometry(), QRect(274, 158, 299, 229));
  EXPECT_EQ(window_.font().family(), "MS Sans Serif");
  EXPECT_EQ(window_.font().pointSize(), 8);
  QPlainTextEdit* log = window_.memLog();
  EXPECT_EQ(log->geometry(), QRect(8, 40, 273, 145));
  EXPECT_FALSE(log->isReadOnly());
  EXPECT_TRUE(log->toPlainText().isEmpty());
  EXPECT_EQ(log->lineWrapMode(), QPlainTextEdit::WidgetWidth);
  EXPECT_EQ(log->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_EQ(log->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_EQ(window_.btnSaveLog()->text(), "SaveLog");
  EXPECT_EQ(window_.btnSaveLog()->geometry(), QRect(8, 8, 75, 25));
  window_.resize(600, 500);
  EXPECT_EQ(log->geometry(), QRect(8, 40, 273, 145));  // keeps its place and size
}

TEST_F(MainWindowTest, AFailedStartUpShowsTheErrorBoxAndLeavesTheWindowUsable) {
  QString title, text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  // Copies the texts out while the box is sure to exist; the checks follow after Start has
  // returned.
  window_.on_dialog = [&](QDialog& dialog) {
    auto* box = dynamic_cast<QMessageBox*>(&dialog);
    EXPECT_NE(box, nullptr);
    if (box != nullptr) {
      title = box->windowTitle();
      text = box->text();
      icon = box->icon();
    }
    return int(QDialog::Accepted);
  };
  // The folder has no Config directory, so opening the accounts file fails and Start returns false
  // after one box.
  EXPECT_FALSE(window_.Start());
  EXPECT_EQ(window_.dialogs, 1);
  EXPECT_EQ(title, "QNTFTPServer");
  EXPECT_EQ(icon, QMessageBox::Critical);
  EXPECT_EQ(text.toStdString(), "Cannot open file \"" + (folder_ / "Config/Accounts.txt") +
                                    "\". No such file or directory.");
  EXPECT_FALSE(window_.Core().QnFTPServer().Active());

  // Logging and saving must not depend on a running server, so both are tried after the failed
  // start.
  window_.Core().AddLogLine("still logging");
  EXPECT_TRUE(ProcessEventsUntil([&] { return BoxText(window_) == "still logging\n"; }));
  const std::string file = folder_ / "after-failure.log";
  window_.on_dialog = ChooseFile(file);
  window_.btnSaveLog()->click();
  EXPECT_EQ(ReadFile(file), "still logging\r\n");
}

TEST_F(MainWindowTest, TwentyThreadsLoggingAtOnceGiveTwentyWholeLines) {
  std::vector<std::thread> sessions;
  for (int i = 0; i < 20; ++i) {
    sessions.emplace_back([this, i] {
      // Each thread's line has its own filler: user 3 writes 200 times 'd', user 19 writes 't'.
      // Text mixed from two threads would fail the comparison below.
      window_.Core().AddLogLine("User : user" + std::to_string(i) + " delete file \"/tmp/" +
                                std::string(200, 'a' + i % 26) + "\"");
    });
  }
  for (std::thread& session : sessions) session.join();
  // Twenty lines and the empty block after the last one make 21.
  ASSERT_TRUE(ProcessEventsUntil([&] { return window_.memLog()->blockCount() == 21; }));
  const QStringList lines = window_.memLog()->toPlainText().split('\n');
  ASSERT_EQ(lines.size(), 21);
  EXPECT_TRUE(lines.back().isEmpty());
  std::vector<bool> seen(20, false);
  for (int i = 0; i < 20; ++i) {
    const std::string line = lines[i].toStdString();
    int user = -1;
    // The threads may log in any order, so the user number is read from the line and the expected
    // line is rebuilt from it.
    ASSERT_EQ(std::sscanf(line.c_str(), "User : user%d ", &user), 1) << line;
    ASSERT_TRUE(user >= 0 && user < 20) << line;
    EXPECT_EQ(line, "User : user" + std::to_string(user) + " delete file \"/tmp/" +
                        std::string(200, 'a' + user % 26) + "\"");
    seen[user] = true;
  }
  // Twenty lines that name twenty different users: none was lost and none came twice.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 20);
}

// Counts the paint events of one widget.
class TPaintCounter : public QObject {
 public:
  int paints = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    // False lets the event go on to the widget, so counting does not stop the painting.
    return false;
  }
};

// A session logs a line or more for every command: with a repaint of the log
// for each line, the window thread and the display did more work than the
// session for each small download.
TEST_F(MainWindowTest, LinesLoggedInABurstArePaintedTogether) {
  window_.show();
  TPaintCounter counter;
  // A QPlainTextEdit paints its text on its viewport, so the filter has to sit there and not on
  // the edit itself.
  window_.memLog()->viewport()->installEventFilter(&counter);
  ASSERT_TRUE(ProcessEventsUntil([&] { return counter.paints > 0; }));
  // Showing the window paints the log too; the count starts again so that only repaints during the
  // burst are measured.
  counter.paints = 0;
  // One line for every turn of the window thread's event loop, as commands
  // come in while it runs.
  constexpr int kLines = 100;
  int logged = 0;
  QTimer burst;
  // A timer with interval 0 fires when the event loop has handled what was pending, so the lines
  // arrive over many turns and not in one block of calls.
  burst.setInterval(0);
  QObject::connect(&burst, &QTimer::timeout, [&] {
    window_.Core().AddLogLine("Client 127.0.0.1 line " + std::to_string(logged));
    if (++logged == kLines) burst.stop();
  });
  burst.start();
  ASSERT_TRUE(ProcessEventsUntil([&] { return window_.memLog()->blockCount() == kLines + 1; }));
  // Blocks count from 0, so block 99 holds the hundredth line, and block 100 is the empty last
  // one.
  EXPECT_EQ(window_.memLog()->document()->findBlockByNumber(kLines - 1).text().toStdString(),
            "Client 127.0.0.1 line " + std::to_string(kLines - 1));
  // A repaint or two for each batch of 50 ms, not one for each line.
  EXPECT_LE(counter.paints, 10);
}

// Each append puts the insertion point at the end, so the newest line is the
// one in view, also after the operator clicked somewhere above.
TEST_F(MainWindowTest, TheLogFollowsItsLastLine) {
  window_.show();
  QPlainTextEdit* log = window_.memLog();
  // Whether the last logged line (the block before the empty last one) shows.
  const auto newest_in_view = [log] {
    // cursorRect is in viewport coordinates, so it can be compared with the viewport's own
    // rectangle. The centre is used, so a line cut at the edge still counts when its middle shows.
    QTextCursor newest(log->document()->lastBlock().previous());
    return log->viewport()->rect().contains(log->cursorRect(newest).center());
  };
  for (int i = 0; i < 40; ++i) window_.Core().AddLogLine("line " + std::to_string(i));
  ASSERT_TRUE(ProcessEventsUntil([&] { return log->blockCount() == 41; }));
  ASSERT_GT(log->verticalScrollBar()->maximum(), 0) << "forty lines must not fit into the box";
  EXPECT_TRUE(log->textCursor().atEnd());
  EXPECT_TRUE(newest_in_view());

  QTextCursor top = log->textCursor();
  top.movePosition(QTextCursor::Start);
  log->setTextCursor(top);
  // Setting the cursor at the start scrolled the log up. Without this check the final ones could
  // pass even if the log had not followed.
  ASSERT_FALSE(newest_in_view());
  window_.Core().AddLogLine("newest");
  ASSERT_TRUE(ProcessEventsUntil([&] { return log->blockCount() == 42; }));
  EXPECT_TRUE(log->textCursor().atEnd());
  EXPECT_TRUE(newest_in_view());
}

TEST_F(MainWindowTest, SavesTheTextAsItStandsWithCrLfLines) {
  window_.Core().AddLogLine("one");
  ASSERT_TRUE(ProcessEventsUntil([&] { return BoxText(window_) == "one\n"; }));
  // Moves to the empty last block first, so the typed text follows the logged line instead of
  // landing wherever the cursor stood.
  window_.memLog()->moveCursor(QTextCursor::End);
  window_.memLog()->insertPlainText("typed by the operator");
  // The typed text has no line end, yet the next logged line must start on a line of its own.
  window_.Core().AddLogLine("two");
  ASSERT_TRUE(ProcessEventsUntil(
      [&] { return BoxText(window_) == "one\ntyped by the operator\ntwo\n"; }));

  const std::string file = folder_ / "saved";  // typed without an extension
  // Longer than the text to be saved, so a save that did not truncate the file would leave a tail
  // behind.
  WriteFile(file, "an older and much longer content that must go away completely");
  window_.on_dialog = ChooseFile(file);
  window_.btnSaveLog()->click();
  EXPECT_EQ(window_.dialogs, 1);  // the save dialog, and no overwrite question
  EXPECT_EQ(ReadFile(file), "one\r\ntyped by the operator\r\ntwo\r\n");
  EXPECT_FALSE(std::filesystem::exists(file + ".log"));
}

TEST_F(MainWindowTest, CancellingTheDialogSavesNothing) {
  window_.Core().AddLogLine("one");
  window_.on_dialog = [](QDialog&) { return int(QDialog::Rejected); };
  window_.btnSaveLog()->click();
  EXPECT_EQ(window_.dialogs, 1);
  // Not even an empty file may be left in the folder.
  EXPECT_TRUE(std::filesystem::is_empty(folder_.Path()));
}

TEST_F(MainWindowTest, AnEmptyLogSavesAnEmptyFile) {
  const std::string file = folder_ / "empty.log";
  window_.on_dialog = ChooseFile(file);
  window_.btnSaveLog()->click();
  // ASSERT, because file_size throws when the file does not exist.
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(std::filesystem::file_size(file), 0u);
}

TEST_F(MainWindowTest, AFailedSaveShowsTheErrorBoxAndKeepsTheLog) {
  window_.Core().AddLogLine("kept");
  ASSERT_TRUE(ProcessEventsUntil([&] { return BoxText(window_) == "kept\n"; }));
  // The folder "missing" is not created, so the file cannot be either.
  const std::string file = folder_ / "missing/log.log";
  QString box_text;
  window_.on_dialog = [&](QDialog& dialog) {
    // Two dialogs come through here, first the save dialog and then the error box; the cast tells
    // them apart.
    if (auto* box = dynamic_cast<QMessageBox*>(&dialog)) {
      EXPECT_EQ(box->windowTitle(), "QNTFTPServer");
      EXPECT_EQ(box->icon(), QMessageBox::Critical);
      box_text = box->text();
      return int(QDialog::Accepted);
    }
    return ChooseFile(file)(dialog);
  };
  window_.btnSaveLog()->click();
  EXPECT_EQ(window_.dialogs, 2);
  EXPECT_EQ(box_text.toStdString(),
            "Cannot create file \"" + file + "\". No such file or directory.");
  EXPECT_EQ(BoxText(window_), "kept\n");
}

TEST_F(MainWindowTest, AThreadErrorShowsOneNonModalBox) {
  // The window's thread waits in join and handles no events meanwhile, so ShowThreadError must
  // return without waiting for it, or the test would hang.
  std::thread([this] {
    window_.ShowThreadError("Application Error", "EQnSocketError: first");
    window_.ShowThreadError("Application Error", "EQnSocketError: second");
  }).join();
  QMessageBox* box = nullptr;
  ASSERT_TRUE(ProcessEventsUntil([&] {
    // Looked up on each pass, as the box appears once events run. Waiting for the second text lets
    // both calls be handled before the boxes are counted.
    box = window_.findChild<QMessageBox*>();
    return box != nullptr && box->text() == "EQnSocketError: second";
  }));
  // The second error took over the first one's box instead of opening another.
  EXPECT_EQ(window_.findChildren<QMessageBox*>().size(), 1);
  EXPECT_EQ(box->windowTitle(), "Application Error");
  EXPECT_EQ(box->icon(), QMessageBox::Critical);
  EXPECT_FALSE(box->isModal());
  EXPECT_EQ(window_.dialogs, 0);  // nothing waited for it
}

TEST_F(MainWindowTest, ReloadShowsWhyAFileCannotBeUsedAndThenTakesTheMendedOne) {
  std::filesystem::create_directories(folder_ / "Config");
  WriteFile(folder_ / "Config/Accounts.txt", "alice secret Alice\r\n");
  WriteFile(folder_ / "Config/Config.ini", "[HOST]\r\nIP=127.0.0.1\r\nPort=2121\r\n");
  WriteFile(folder_ / "Config/Users.ini", "[alice]\r\nRights = list, uplaod\r\n");
  EXPECT_EQ(window_.btnReload()->text(), "Reload");
  EXPECT_EQ(window_.btnReload()->geometry(), QRect(88, 8, 75, 25));
  QString text;
  window_.on_dialog = [&](QDialog& dialog) {
    if (auto* box = dynamic_cast<QMessageBox*>(&dialog)) text = box->text();
    return int(QDialog::Accepted);
  };
  window_.btnReload()->click();
  EXPECT_EQ(window_.dialogs, 1);
  EXPECT_THAT(text.toStdString(),
              ::testing::HasSubstr("Users.ini line 2: Rights: unknown right \"uplaod\""));

  WriteFile(folder_ / "Config/Users.ini", "[alice]\r\nRights = list, upload\r\n");
  window_.btnReload()->click();
  // Still one: the second reload succeeded without showing a box.
  EXPECT_EQ(window_.dialogs, 1);
  EXPECT_TRUE(ProcessEventsUntil(
      [&] { return BoxText(window_).find("Reload: Users.ini changed") != std::string::npos; }))
      << BoxText(window_);
}

}  // namespace

int main(int argc, char** argv) {
  // The window's remembered geometry goes to a test folder of Qt's, not the user's.
  QStandardPaths::setTestModeEnabled(true);
  // Must exist before a widget is built, and the fixtures build their windows while the tests run.
  QApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
