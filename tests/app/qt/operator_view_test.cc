// The operator's view in the window: the sessions table fed by a real server,
// Kick, Trace, the warnings and failure causes, the chart and the remembered
// geometry. Runs under the offscreen platform.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QTabWidget>
#include <QTableView>
#include <QTableWidget>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/qnt_ftp_server_main.h"
#include "app/qt/main_window.h"
#include "app/qt/sessions_model.h"
#include "app/qt/throughput_chart.h"
#include "app/session_monitor.h"
#include "net/socket_handle.h"
#include "net/tcp_client.h"
#include "platform/text.h"
#include "tests/app/temp_folder.h"
#include "tests/server/test_client.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs the window's events until `done` holds or 15 s have passed, and gives its last answer. The
// test runs on the window's thread, so queued changes to the table, panes and lists arrive while
// this runs.
bool ProcessEventsUntil(const std::function<bool()>& done) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < 15000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  return done();
}

// A port nothing listens on right now.
int FreePort() {
  const TQnTCPClient stack_user;  // the stack lives while a component does
  TQnSocketHandle probe;
  probe.SetIP("127.0.0.1");
  // Port 0 lets the system choose a free port. Its number is known after BindLocal and has to be
  // read before the socket is released.
  probe.SetPort(0);
  probe.OpenSocket();
  probe.BindLocal();
  const int port = probe.Port();
  probe.ReleaseSocket();
  return port;
}

// One client's control connection, with passive data connections.
class TFtpClient {
 public:
  // From `bound_ip` (127.0.0.2, say), its data connections too, when given.
  explicit TFtpClient(int port, const std::string& bound_ip = "")
      : control_(port, bound_ip), bound_ip_(bound_ip) {
    // Takes the greeting, so later reads start at the first command's reply. It also makes
    // construction a check that the client was let in; tests that expect a refusal use TestClient
    // directly.
    Expect("220");
  }
  // Reads one reply line. For a transfer that is the 150, so the closing 226 or 426 must be read
  // separately before the next command, or replies and commands fall out of step.
  std::string Command(const std::string& line) {
    control_.WriteLine(line);
    return control_.ReadLine();
  }
  void Expect(const std::string& code) {
    const std::string line = control_.ReadLine();
    // ASSERT in a helper leaves the helper alone: the failure is recorded and the calling test
    // goes on.
    ASSERT_EQ(line.substr(0, 3), code) << line;
  }
  void Login(const std::string& user, const std::string& password) {
    EXPECT_EQ(Command("USER " + user).substr(0, 3), "331");
    EXPECT_EQ(Command("PASS " + password).substr(0, 3), "230");
  }
  // PASV and the data connection to the port it names.
  std::unique_ptr<TQnTCPClient> Passive() {
    const std::string reply = Command("PASV");
    int h1, h2, h3, h4, p1, p2;
    EXPECT_EQ(std::sscanf(reply.c_str(), "227 Entering Passive Mode (%d,%d,%d,%d,%d,%d)", &h1,
                          &h2, &h3, &h4, &p1, &p2),
              6)
        << reply;
    auto data = std::make_unique<TQnTCPClient>();
    // The address in the reply is parsed but not used; the data connection goes to the loopback
    // address.
    data->SetHost("127.0.0.1");
    data->SetBoundIP(bound_ip_);
    // The port comes as two bytes, high one first: 195,80 means 195 * 256 + 80 = 50000.
    data->SetPort(p1 * 256 + p2);
    data->SetReadTimeout(5000);
    data->OpenConnection();
    return data;
  }
  std::string NextLineOrClosed() { return control_.NextLineOrClosed(); }
  // Sends without waiting, for a command whose reply comes after something else.
  void Send(const std::string& line) { control_.WriteLine(line); }

 private:
  TestClient control_;
  std::string bound_ip_;
};

class OperatorViewTest : public ::testing::Test {
 protected:
  // Runs after the constructors, so a line that a derived fixture's constructor puts into
  // extra_server_settings_ is in Config.ini before the server starts.
  void SetUp() override {
    QSettings("QNT", "QNTFTPServer").clear();
    std::filesystem::create_directories(folder_ / "Config");
    std::filesystem::create_directories(folder_ / "served");
    WriteFile(folder_ / "Config/Accounts.txt", "alice secret Alice\r\nbob builder Bob\r\n");
    WriteFile(folder_ / "Config/Welcome.txt", "Hello.\r\n");
    // DataTimeout=1 keeps the test short in which no data connection is made. The extra settings
    // come last and so belong to [Server].
    WriteFile(folder_ / "Config/Config.ini",
              StrFormat("[HOST]\r\nIP=127.0.0.1\r\nPort=%d\r\n[Server]\r\nRoot=served\r\n"
                        "DataTimeout=1\r\n%s",
                        FreePort(), extra_server_settings_.c_str()));
    // Sparse: large enough that a download that is not read stays running.
    WriteFile(folder_ / "served/big.bin", "");
    // 64 << 20 is 67108864 bytes, far more than the tests read from a download.
    std::filesystem::resize_file(std::filesystem::path(folder_ / "served/big.bin"), 64 << 20);
    window_ = std::make_unique<TMainWindow>(folder_.Path().string());
    // A fatal failure in SetUp skips the test's body, so tests can rely on a started server.
    ASSERT_TRUE(window_->Start());
    // Asked of the running server, so clients connect to the port it really listens on.
    port_ = ListeningPort(window_->Core().QnFTPServer());
  }

  // The row of the user's session once `holds` says it is as wanted.
  TSessionRow AwaitRow(const std::string& user, const std::function<bool(const TSessionRow&)>& holds) {
    // A copy, since the model's rows may change or go as further events run. After a timeout the
    // default row is returned with a recorded failure, and the test goes on.
    TSessionRow found;
    const bool seen = ProcessEventsUntil([&] {
      TSessionsModel& model = *window_->SessionsModel();
      for (int row = 0; row < model.rowCount(); ++row) {
        // An empty user matches a session that has not logged in. The first matching row wins.
        if (model.Row(row)->user == user && holds(*model.Row(row))) {
          found = *model.Row(row);
          return true;
        }
      }
      return false;
    });
    EXPECT_TRUE(seen) << "no row of " << user << " as wanted";
    return found;
  }

  std::string WarningsText() {
    std::string text;
    // One line for each item, so a test can search the whole list at once without knowing an
    // entry's place.
    for (int i = 0; i < window_->Warnings()->count(); ++i) {
      text += window_->Warnings()->item(i)->text().toStdString() + "\n";
    }
    return text;
  }

  // More lines of [Server], for a fixture that needs them.
  std::string extra_server_settings_;
  TTempFolder folder_;
  // Declared after folder_, so the window and its server are destroyed while the folder still
  // exists.
  std::unique_ptr<TMainWindow> window_;
  int port_ = 0;
};

TEST_F(OperatorViewTest, TheTableShowsSessionsAndTheBytesOfADownloadAndAnUploadRising) {
  // Connects first and so takes row 0, which is read below for the "not logged in" text.
  TFtpClient waiting(port_);  // connected, not logged in
  TFtpClient alice(port_);
  alice.Login("alice", "secret");
  AwaitRow("", [](const TSessionRow& row) { return row.client_address == "127.0.0.1"; });
  const QModelIndex anonymous = window_->SessionsModel()->index(0, TSessionsModel::kUser);
  EXPECT_EQ(window_->SessionsModel()->data(anonymous).toString(), "not logged in");

  std::unique_ptr<TQnTCPClient> data = alice.Passive();
  EXPECT_EQ(alice.Command("TYPE I").substr(0, 3), "200");
  alice.Command("RETR big.bin");  // 150
  char buffer[64 * 1024];
  // One read gets bytes moving; after it the client stops reading, which holds the download in
  // progress while the table is examined.
  data->ReadBytes(buffer, sizeof(buffer));
  const TSessionRow first = AwaitRow("alice", [](const TSessionRow& row) {
    return row.state == TQnSessionState::kDownloading && row.bytes > 0;
  });
  EXPECT_EQ(first.file, "/big.bin");
  EXPECT_EQ(first.size, 64 << 20);
  // Together with the first read this is at most 65 * 64 KiB, about 4 MiB of the 64, so the
  // download cannot have finished.
  for (int i = 0; i < 64; ++i) data->ReadBytes(buffer, sizeof(buffer));
  const TSessionRow later = AwaitRow("alice", [&](const TSessionRow& row) {
    // Compared with the earlier row and not with a fixed number, as the server may have sent more
    // than the client has read.
    return row.bytes > first.bytes && row.current_rate > 0;
  });
  EXPECT_GT(later.average_rate, 0);
  // Closing in the middle of a download breaks it off, hence 426. For the upload below the same
  // call marks the end of the file, hence 226.
  data->CloseConnection();
  alice.Expect("426");
  AwaitRow("alice", [](const TSessionRow& row) { return row.state == TQnSessionState::kIdle; });

  data = alice.Passive();
  alice.Command("STOR up.bin");  // 150
  const std::string block(100000, 'x');
  // The connection stays open after the block, so the row can be seen uploading with 100000 bytes
  // before the second block brings it to 200000.
  data->WriteText(block);
  const TSessionRow upload = AwaitRow("alice", [](const TSessionRow& row) {
    return row.state == TQnSessionState::kUploading && row.bytes >= 100000;
  });
  EXPECT_EQ(upload.file, "/up.bin");
  data->WriteText(block);
  AwaitRow("alice", [](const TSessionRow& row) { return row.bytes >= 200000; });
  data->CloseConnection();
  alice.Expect("226");
}

TEST_F(OperatorViewTest, KickEndsTheTransferWith426ThenSays421AndCloses) {
  TFtpClient alice(port_);
  alice.Login("alice", "secret");
  // A second session that must come through the kick unharmed.
  TFtpClient bob(port_);
  bob.Login("bob", "builder");
  std::unique_ptr<TQnTCPClient> data = alice.Passive();
  alice.Command("RETR big.bin");
  // The transfer must be running before the kick, or there would be no 426 to see.
  const TSessionRow row = AwaitRow("alice", [](const TSessionRow& r) {
    return r.state == TQnSessionState::kDownloading;
  });
  // Kick acts on the selected session, so the row is selected by its id first.
  ASSERT_TRUE(window_->SelectSession(row.id));
  window_->btnKick()->click();
  // The order matters to a client: the transfer's end comes first, then the farewell, then the
  // close.
  EXPECT_EQ(alice.NextLineOrClosed().substr(0, 3), "426");
  EXPECT_EQ(alice.NextLineOrClosed().substr(0, 3), "421");
  EXPECT_EQ(alice.NextLineOrClosed(), TestClient::kClosed);
  // Waits for the table to drop the kicked session; bob's row is the one left.
  EXPECT_TRUE(ProcessEventsUntil([&] {
    return window_->SessionsModel()->rowCount() == 1 &&
           window_->SessionsModel()->Row(0)->user == "bob";
  }));
  EXPECT_EQ(bob.Command("NOOP").substr(0, 3), "200");  // the other session goes on
  EXPECT_TRUE(ProcessEventsUntil(
      [&] { return WarningsText().find("kicked by the operator") != std::string::npos; }));
}

TEST_F(OperatorViewTest, TraceRecordsOneSessionWithThePasswordMaskedUntilStopped) {
  TFtpClient alice(port_);
  TFtpClient bob(port_);
  // Neither client has logged in, so each row has an empty user and the first one is returned.
  const TSessionRow row = AwaitRow("", [](const TSessionRow&) { return true; });
  ASSERT_TRUE(window_->SelectSession(row.id));  // the first to connect: alice
  // Started before the log-in, so that the password passes through the trace and its masking is
  // tested.
  window_->btnTrace()->click();
  // The trace file is named after the session's id and lies in the window's working folder.
  const std::string file = folder_ / StrFormat("Trace-%llu.log", (unsigned long long)row.id);
  alice.Login("alice", "secret");
  bob.Login("bob", "builder");
  EXPECT_EQ(alice.Command("SYST").substr(0, 3), "215");
  EXPECT_EQ(bob.Command("NOOP").substr(0, 3), "200");
  // Waits for the last reply to alice; her earlier lines come before it, so the pane can then be
  // read once.
  ASSERT_TRUE(ProcessEventsUntil([&] {
    return window_->TracePane()->toPlainText().contains("< 215");
  })) << window_->TracePane()->toPlainText().toStdString();
  const std::string pane = window_->TracePane()->toPlainText().toStdString();
  EXPECT_THAT(pane, HasSubstr("> USER alice"));
  EXPECT_THAT(pane, HasSubstr("> PASS ****"));
  EXPECT_THAT(pane, HasSubstr("> SYST"));
  EXPECT_THAT(pane, Not(HasSubstr("secret")));
  // Bob logged in and sent NOOP while the trace ran, so his lines would show here if other
  // sessions were recorded.
  EXPECT_THAT(pane, Not(HasSubstr("bob")));
  EXPECT_THAT(pane, Not(HasSubstr("NOOP")));
  EXPECT_EQ(window_->Tabs()->tabText(window_->Tabs()->currentIndex()), TMainWindow::kTraceTab);

  window_->btnStopTrace()->click();
  // Answered before the file is read, so a trace still running would have had PWD to record.
  EXPECT_EQ(alice.Command("PWD").substr(0, 3), "257");
  const std::string traced = ReadFile(file);
  EXPECT_THAT(traced, HasSubstr("> PASS ****"));
  EXPECT_THAT(traced, HasSubstr("< 230"));
  EXPECT_THAT(traced, Not(HasSubstr("secret")));
  EXPECT_THAT(traced, Not(HasSubstr("PWD")));  // after the stop
  EXPECT_THAT(traced, HasSubstr("trace ended"));
}

TEST_F(OperatorViewTest, FailedLogInsAndDataConnectionsAreWarningsCountedByCause) {
  TFtpClient alice(port_);
  EXPECT_EQ(alice.Command("USER alice").substr(0, 3), "331");
  EXPECT_EQ(alice.Command("PASS wrong").substr(0, 3), "530");
  alice.Login("alice", "secret");
  // Asks for a passive port but does not connect to it, which is the failure to be counted;
  // Passive() would connect.
  EXPECT_THAT(alice.Command("PASV"), HasSubstr("227"));
  EXPECT_EQ(alice.Command("RETR big.bin").substr(0, 3), "150");
  alice.Expect("426");  // nobody connected within the wait
  // Row 0 is the cause "never connected"; column 0 holds its text and column 1 its count.
  ASSERT_TRUE(ProcessEventsUntil([&] {
    return window_->FailureCauses()->item(0, 1)->text() == "1";
  }));
  EXPECT_THAT(window_->FailureCauses()->item(0, 0)->text().toStdString(),
              HasSubstr("never connected"));
  // The other causes stay at 0, so one failure is counted under one cause.
  for (int cause = 1; cause < kDataFailureCauseCount; ++cause) {
    EXPECT_EQ(window_->FailureCauses()->item(cause, 1)->text(), "0") << cause;
  }
  ASSERT_TRUE(ProcessEventsUntil([&] {
    return WarningsText().find("never connected within the wait") != std::string::npos;
  }));
  EXPECT_THAT(WarningsText(), HasSubstr("alice"));
  EXPECT_EQ(window_->Warnings()->item(0)->foreground().color(), QColor(170, 0, 0));
  // The activity log keeps its own lines.
  EXPECT_THAT(window_->memLog()->toPlainText().toStdString(), Not(HasSubstr("never connected")));
  EXPECT_THAT(window_->Tabs()->tabText(2).toStdString(), HasSubstr("Warnings ("));
}

TEST_F(OperatorViewTest, BanAddressEndsOnlyThatAddressesSessionsAndRefusesItUntilLifted) {
  TFtpClient alice(port_, "127.0.0.2");
  alice.Login("alice", "secret");
  TFtpClient waiting(port_, "127.0.0.2");  // connected, not logged in
  TFtpClient bob(port_);                   // from 127.0.0.1
  bob.Login("bob", "builder");
  std::unique_ptr<TQnTCPClient> data = alice.Passive();
  EXPECT_EQ(alice.Command("RETR big.bin").substr(0, 3), "150");
  const TSessionRow row = AwaitRow("alice", [](const TSessionRow& r) {
    return r.state == TQnSessionState::kDownloading;
  });
  EXPECT_EQ(row.client_address, "127.0.0.2");
  ASSERT_TRUE(window_->SelectSession(row.id));
  window_->btnBan()->click();

  // Alice has a transfer to end and so gets 426 before 421. The waiting client below has none and
  // gets 421 at once.
  EXPECT_EQ(alice.NextLineOrClosed().substr(0, 3), "426");
  EXPECT_EQ(alice.NextLineOrClosed().substr(0, 3), "421");
  EXPECT_EQ(alice.NextLineOrClosed(), TestClient::kClosed);
  EXPECT_EQ(waiting.NextLineOrClosed().substr(0, 3), "421");
  EXPECT_EQ(waiting.NextLineOrClosed(), TestClient::kClosed);
  EXPECT_EQ(bob.Command("NOOP").substr(0, 3), "200");
  // A plain TestClient, since TFtpClient would record a failure on a greeting other than 220.
  TestClient refused(port_, "127.0.0.2");
  EXPECT_EQ(refused.NextLineOrClosed().substr(0, 3), "421");
  EXPECT_EQ(refused.NextLineOrClosed(), TestClient::kClosed);

  QTableWidget& bans = *window_->BansTable();
  ASSERT_TRUE(ProcessEventsUntil([&] { return bans.rowCount() == 1; }));
  EXPECT_EQ(bans.item(0, TMainWindow::kBanClient)->text(), "127.0.0.2");
  EXPECT_EQ(bans.item(0, TMainWindow::kBanReason)->text(), "banned by the operator");
  EXPECT_EQ(bans.item(0, TMainWindow::kBanCount)->text(), "1");
  // An hour without [Ban], counting down.
  EXPECT_THAT(bans.item(0, TMainWindow::kBanTimeLeft)->text().toStdString(),
              ::testing::MatchesRegex("1:00:00|0:59:[0-5][0-9]"));
  EXPECT_TRUE(ProcessEventsUntil([&] {
    return WarningsText().find("Client 127.0.0.2 banned by the operator for 3600 s") !=
               std::string::npos &&
           WarningsText().find("Connection from 127.0.0.2 refused: banned by the operator") !=
               std::string::npos;
  })) << WarningsText();

  bans.selectRow(0);
  window_->btnLift()->click();
  // Its constructor expects 220, so this line already shows that the address is let in again.
  TFtpClient again(port_, "127.0.0.2");
  again.Login("alice", "secret");
  EXPECT_TRUE(ProcessEventsUntil([&] { return bans.rowCount() == 0; }));
  EXPECT_TRUE(ProcessEventsUntil(
      [&] { return WarningsText().find("Ban of client 127.0.0.2 lifted") != std::string::npos; }));
  EXPECT_THAT(window_->memLog()->toPlainText().toStdString(), Not(HasSubstr("banned")));
}

TEST_F(OperatorViewTest, ACommandHeldDuringATransferIsTracedOnce) {
  TFtpClient alice(port_);
  alice.Login("alice", "secret");
  const TSessionRow row = AwaitRow("alice", [](const TSessionRow&) { return true; });
  ASSERT_TRUE(window_->SelectSession(row.id));
  window_->btnTrace()->click();
  std::unique_ptr<TQnTCPClient> data = alice.Passive();
  EXPECT_EQ(alice.Command("RETR big.bin").substr(0, 3), "150");
  AwaitRow("alice", [](const TSessionRow& r) { return r.state == TQnSessionState::kDownloading; });
  // Command would read the next line, which is the transfer's 426, and take it for the answer to
  // SYST.
  alice.Send("SYST");  // held: its reply follows the transfer's
  // The command is in the trace while its answer is still held back, so this must be seen before
  // the transfer is ended.
  ASSERT_TRUE(ProcessEventsUntil([&] {
    return window_->TracePane()->toPlainText().contains("> SYST");
  }));
  data->CloseConnection();
  alice.Expect("426");
  alice.Expect("215");
  ASSERT_TRUE(ProcessEventsUntil([&] {
    return window_->TracePane()->toPlainText().contains("< 215");
  })) << window_->TracePane()->toPlainText().toStdString();
  const QString pane = window_->TracePane()->toPlainText();
  // Tracing the held command on arrival and again when it is carried out would give 2.
  EXPECT_EQ(pane.count("> SYST"), 1) << pane.toStdString();
  EXPECT_EQ(pane.count("> RETR big.bin"), 1) << pane.toStdString();
}

class LimitWarningTest : public OperatorViewTest {
 protected:
  // Set in the constructor because SetUp, which writes the configuration, runs after it.
  LimitWarningTest() { extra_server_settings_ = "MaxConnectionsPerIP=1\r\n"; }
};

TEST_F(LimitWarningTest, AConnectionRefusedAtALimitIsAWarningNotALogLine) {
  TFtpClient alice(port_);
  alice.Login("alice", "secret");
  // Alice already holds the one connection allowed to 127.0.0.1.
  TestClient second(port_);
  EXPECT_EQ(second.NextLineOrClosed().substr(0, 3), "421");
  TFtpClient other(port_, "127.0.0.2");  // another address is let in
  ASSERT_TRUE(ProcessEventsUntil([&] {
    return WarningsText().find("Connection from 127.0.0.1 refused: MaxConnectionsPerIP (1) reached") !=
           std::string::npos;
  })) << WarningsText();
  EXPECT_THAT(WarningsText(), Not(HasSubstr("127.0.0.2 refused")));
  EXPECT_THAT(window_->memLog()->toPlainText().toStdString(), Not(HasSubstr("refused")));
}

TEST(SessionsModelTest, AnUpdateKeepsTheSelectionOnItsSessionAmongAThousand) {
  TSessionsModel model;
  QTableView view;
  view.setModel(&model);
  view.setSelectionBehavior(QAbstractItemView::SelectRows);
  std::vector<TSessionRow> rows(1000);
  // Ids start at 1, so session n stands in row n - 1.
  for (size_t i = 0; i < rows.size(); ++i) rows[i].id = i + 1;
  model.Update(rows);
  view.selectRow(500);  // session 501
  // Sessions 1 to 10 went, 1001 and 1002 came, 501 moved on.
  rows.erase(rows.begin(), rows.begin() + 10);
  rows.push_back(TSessionRow{});
  rows.back().id = 1001;
  rows.push_back(TSessionRow{});
  rows.back().id = 1002;
  rows[490].bytes = 12345;
  QElapsedTimer timer;
  timer.start();
  model.Update(rows);
  // The time is printed for information; no limit is checked.
  std::printf("merging 1000 rows: %lld ms\n", static_cast<long long>(timer.elapsed()));
  // 1000 rows less the 10 that went, plus the 2 that came.
  ASSERT_EQ(model.rowCount(), 992);
  const QModelIndexList selected = view.selectionModel()->selectedRows();
  ASSERT_EQ(selected.size(), 1);
  // The selection moved with session 501 to its new row; had it stayed on row 500, it would now be
  // on session 511.
  EXPECT_EQ(model.SessionId(selected.front().row()), 501u);
  EXPECT_EQ(model.Row(selected.front().row())->bytes, 12345);
  EXPECT_EQ(model.SessionId(991), 1002u);
}

TEST(ThroughputChartTest, AxesEndOnRoundNumbers) {
  struct Case { double peak; double top; };
  // The top is the smallest of 1, 2 or 5 times a power of ten that is not below the peak: 11 gives
  // 20 and 41e6 gives 50e6. A peak that is itself round stays, as 10 does, and 0 gives 1 so that
  // the axis keeps a height.
  const Case kCases[] = {{0, 1}, {1, 1}, {1.5, 2}, {3, 5}, {7, 10}, {10, 10}, {11, 20},
                         {41e6, 50e6}, {99e6, 100e6}};
  for (const Case& c : kCases) EXPECT_EQ(NiceAxisTop(c.peak), c.top) << c.peak;
}

TEST(WindowStateTest, OpensAtTheDescribedGeometryFirstThenWhereItWasLeftOnItsLastTab) {
  TTempFolder folder;
  QSettings("QNT", "QNTFTPServer").clear();
  QRect moved;
  {
    // The inner scope destroys this window before the next one is built, so the second one can
    // open with what the first left behind.
    TMainWindow window(folder.Path().string());
    EXPECT_EQ(window.geometry(), QRect(274, 158, 299, 229));
    EXPECT_FALSE(window.Tabs()->isVisible());
    window.show();
    window.btnMonitor()->click();  // the operator's view beside the log
    EXPECT_TRUE(window.Tabs()->isVisible());
    EXPECT_GE(window.width(), 1000);
    EXPECT_EQ(window.memLog()->geometry(), QRect(8, 40, 273, 145));
    window.setGeometry(100, 120, 900, 500);
    window.Tabs()->setCurrentIndex(1);
    // Read back from the window instead of repeating the numbers, so the comparison uses the
    // geometry it really had.
    moved = window.geometry();
  }
  TMainWindow again(folder.Path().string());
  // Compares the size alone; the position is not checked.
  EXPECT_EQ(again.geometry().size(), moved.size());
  // The tab with index 1, chosen in the first window, is the chart's.
  EXPECT_EQ(again.Tabs()->tabText(again.Tabs()->currentIndex()), TMainWindow::kChartTab);
}

}  // namespace
