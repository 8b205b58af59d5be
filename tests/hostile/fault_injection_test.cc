// Faults injected under a running FTP server through the socket stack: resets,
// interrupted calls, short sends, refused, slow and black-hole connects, and a
// disk that fills up during an upload. Each must end in the reply the server
// defines (426 for a transfer, a closed session for its control connection)
// with every socket and stream released and the server still serving.
#include <cctype>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "ftp/ftp_server.h"
#include "ftp/user_manager.h"
#include "net/socket_handle.h"
#include "net/tcp_client.h"
#include "platform/exceptions.h"
#include "platform/file_stream.h"
#include "platform/memory_stream.h"
#include "platform/text.h"
#include "stack/text_helpers.h"
#include "tests/hostile/fault_stack.h"

namespace {

constexpr int kWaitMs = 10000;  // every wait of these tests ends after this long
// More than one send chunk of the data connection, so that a send can fail
// after the first one went out.
constexpr size_t kFileSize = 4 << 20;

// Waits (sleeping between looks) until `condition` holds or kWaitMs passed.
bool WaitFor(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    SleepMs(5);
  }
  return true;
}

std::string FileContent() {
  std::string content(kFileSize, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) >> 3);
  return content;
}

// Streams handed to the server count themselves, so a test can tell that the
// data channel freed each one.
std::atomic<int> g_live_streams{0};

class CountedMemoryStream : public TMemoryStream {
 public:
  explicit CountedMemoryStream(std::string_view content) : TMemoryStream(content) {
    ++g_live_streams;
  }
  ~CountedMemoryStream() override { --g_live_streams; }
};

// A file on a device that is always full: every write fails with ENOSPC.
class CountedFullDisk : public TFileStream {
 public:
  CountedFullDisk() : TFileStream("/dev/full", TFileMode::fmOpenWrite, TShareMode::fmShareDenyNone) {
    ++g_live_streams;
  }
  ~CountedFullDisk() override { --g_live_streams; }
};

// The test's end of a control connection.
class Control {
 public:
  explicit Control(int port) {
    client_.SetHost("127.0.0.1");
    client_.SetPort(port);
    client_.SetReadTimeout(kWaitMs);
    client_.OpenConnection();
  }

  // One whole reply, every line with its CR LF.
  std::string Reply() {
    std::string reply;
    while (true) {
      const std::string line = client_.ReadLine("\r\n");
      reply += line + "\r\n";
      if (line.size() >= 4 && line[3] == ' ' && std::isdigit(static_cast<unsigned char>(line[0]))) {
        return reply;
      }
    }
  }

  std::string Command(const std::string& line) {
    client_.WriteLine(line);
    return Reply();
  }

  void Send(const std::string& line) { client_.WriteLine(line); }

  // Whether the server ended the session without answering a command sent
  // before: reads (at most a few lines, such as a transfer's outcome) until the
  // close; false at the first 200 reply.
  bool ClosedByServer() {
    try {
      for (int i = 0; i < 4; ++i) {
        const std::string line = client_.ReadLine("\r\n");
        if (line.empty() && client_.LastLineTimedOut()) return true;
        if (line.rfind("200 ", 0) == 0) return false;
      }
      return false;
    } catch (const EQnConnClosedGracefully&) {
      return true;
    } catch (const EQnSocketError&) {
      return true;
    }
  }

  void Close() { client_.CloseConnection(); }

 private:
  TQnTCPClient client_;
};

int PassivePort(const std::string& reply) {
  std::string numbers = reply.substr(reply.find('(') + 1);
  for (int i = 0; i < 4; ++i) CutToken(numbers, ",");
  const int high = StrToInt(CutToken(numbers, ","));
  return high * 256 + StrToInt(CutToken(numbers, ")"));
}

// A passive data connection opened by the test.
class PassiveData {
 public:
  explicit PassiveData(int port) {
    client_.SetHost("127.0.0.1");
    client_.SetPort(port);
    client_.SetReadTimeout(kWaitMs);
    client_.OpenConnection();
  }
  std::string ReadAll() {
    try {
      return client_.ReadUntilClosed();
    } catch (const EQnException&) {
      return std::string();  // a reset data connection gives what it gave
    }
  }
  void Send(const std::string& bytes) {
    try {
      client_.WriteBytes(bytes.data(), static_cast<int64_t>(bytes.size()));
    } catch (const EQnException&) {
      // the server may drop the upload before it is all sent
    }
  }
  void Close() { client_.CloseConnection(); }

 private:
  TQnTCPClient client_;
};

class FaultInjectionTest : public ::testing::Test {
 protected:
  FaultInjectionTest()
      : stack_class_([this] { return std::make_unique<FaultStack>(plan_); }),
        server_(std::make_unique<TQnFTPServer>()) {
    TQnUserAccount& account = accounts_.Accounts().NewAccount();
    account.SetUserName("user");
    account.SetPassword("secret");
    server_->SetUserAccounts(&accounts_);
    server_->SetEmulateSystem(ftpsUNIX);
    server_->Bindings().AddBinding().SetIP("127.0.0.1");
    server_->Bindings().BindingAt(0).SetPort(0);
    server_->OnAfterUserLogin = [](TQnFTPServerThread& session) { session.SetCurrentDir("/"); };
    server_->OnRetrieveFile = [this](TQnFTPServerThread&, const std::string&,
                                     std::unique_ptr<TStream>& stream) {
      stream = std::make_unique<CountedMemoryStream>(content_);
    };
    server_->OnStoreFile = [this](TQnFTPServerThread&, const std::string& name, bool,
                                  std::unique_ptr<TStream>& stream) {
      if (name == "/full") {
        stream = std::make_unique<CountedFullDisk>();
      } else {
        stream = std::make_unique<CountedMemoryStream>("");
      }
    };
    server_->OnDataChannelError = [](const std::string&, const std::string&) {};
    server_->SetActive(true);
    plan_.control_port = Port();
    idle_sockets_ = plan_.live_sockets;
  }

  ~FaultInjectionTest() override {
    if (server_) server_->SetActive(false);
  }

  int Port() { return server_->Bindings().BindingAt(0).Port(); }

  std::unique_ptr<Control> LoggedIn() {
    auto control = std::make_unique<Control>(Port());
    EXPECT_EQ(control->Reply().substr(0, 4), "220 ");
    EXPECT_EQ(control->Command("USER user").substr(0, 4), "331 ");
    EXPECT_EQ(control->Command("PASS secret").substr(0, 4), "230 ");
    return control;
  }

  // After the test's clients are closed: every server socket and stream is
  // released, and a new session downloads the whole file.
  void ExpectReleasedAndServing() {
    EXPECT_TRUE(WaitFor([&] { return plan_.live_sockets <= idle_sockets_; }))
        << plan_.live_sockets - idle_sockets_ << " sockets left open";
    EXPECT_TRUE(WaitFor([] { return g_live_streams == 0; })) << g_live_streams << " streams left";
    std::unique_ptr<Control> control = LoggedIn();
    const int port = PassivePort(control->Command("PASV"));
    PassiveData data(port);
    EXPECT_EQ(control->Command("RETR f").substr(0, 4), "150 ");
    EXPECT_EQ(data.ReadAll(), content_);
    EXPECT_EQ(control->Reply(), "226 Closing data connection.\r\n");
    EXPECT_EQ(control->Command("QUIT").substr(0, 4), "221 ");
    control->Close();
    data.Close();
    EXPECT_TRUE(WaitFor([&] { return plan_.live_sockets <= idle_sockets_; }));
  }

  FaultPlan plan_;
  TQnScopedStackClass stack_class_;
  TQnUserManager accounts_;
  std::unique_ptr<TQnFTPServer> server_;
  const std::string content_ = FileContent();
  int idle_sockets_ = 0;
};

TEST_F(FaultInjectionTest, DataSendFailureMidDownloadAnswers426AndTheSessionGoesOn) {
  for (const int error : {kSocketErrorConnectionReset, kSocketErrorConnectionAborted,
                          kSocketErrorShutdown, kSocketErrorNetworkReset}) {
    std::unique_ptr<Control> control = LoggedIn();
    const int port = PassivePort(control->Command("PASV"));
    PassiveData data(port);
    const int hits = plan_.faults_hit;
    plan_.data_send_after_bytes = 1;
    plan_.data_send_error = error;
    EXPECT_EQ(control->Command("RETR f").substr(0, 4), "150 ") << error;
    const std::string received = data.ReadAll();
    EXPECT_LT(received.size(), content_.size()) << error;
    EXPECT_EQ(control->Reply(), "426 Data connection closed abnormally.\r\n") << error;
    EXPECT_EQ(control->Command("NOOP").substr(0, 4), "200 ") << error;
    EXPECT_TRUE(WaitFor([] { return g_live_streams == 0; })) << error;
    EXPECT_EQ(plan_.faults_hit, hits + 1) << error;
    plan_.ClearOneShots();
    control->Close();
    data.Close();
  }
  ExpectReleasedAndServing();
}

TEST_F(FaultInjectionTest, DataReceiveFailureMidUploadAnswers426) {
  for (const int error : {kSocketErrorConnectionReset, kSocketErrorConnectionAborted}) {
    std::unique_ptr<Control> control = LoggedIn();
    const int port = PassivePort(control->Command("PASV"));
    PassiveData data(port);
    plan_.data_receive_error = error;
    EXPECT_EQ(control->Command("STOR up").substr(0, 4), "150 ") << error;
    data.Send(content_);
    data.Close();
    EXPECT_EQ(control->Reply(), "426 Data connection closed abnormally.\r\n") << error;
    EXPECT_EQ(control->Command("NOOP").substr(0, 4), "200 ") << error;
    plan_.ClearOneShots();
    control->Close();
  }
  ExpectReleasedAndServing();
}

TEST_F(FaultInjectionTest, ControlReceiveFailureEndsOnlyThatSessionAndItsTransfer) {
  for (const int error : {kSocketErrorConnectionReset, kSocketErrorConnectionAborted}) {
    std::unique_ptr<Control> control = LoggedIn();
    std::unique_ptr<Control> bystander = LoggedIn();
    const int port = PassivePort(control->Command("PASV"));
    PassiveData data(port);
    EXPECT_EQ(control->Command("RETR f").substr(0, 4), "150 ");
    plan_.control_receive_error = error;
    control->Send("NOOP");  // wakes the session's read, which then fails
    EXPECT_TRUE(control->ClosedByServer()) << error;
    data.ReadAll();
    EXPECT_EQ(bystander->Command("NOOP").substr(0, 4), "200 ") << error;
    plan_.ClearOneShots();
    control->Close();
    bystander->Close();
    data.Close();
  }
  ExpectReleasedAndServing();
}

// The stack retries interrupted calls itself, so an interruption that still
// reaches the layers above may be retried there or taken as a failure: either
// way it ends in a defined outcome and loses nothing silently.
TEST_F(FaultInjectionTest, InterruptedCallsEndInADefinedOutcome) {
  {
    std::unique_ptr<Control> control = LoggedIn();
    const int port = PassivePort(control->Command("PASV"));
    PassiveData data(port);
    plan_.data_send_after_bytes = 1;
    plan_.data_send_error = kSocketErrorInterrupted;
    EXPECT_EQ(control->Command("RETR f").substr(0, 4), "150 ");
    const std::string received = data.ReadAll();
    const std::string outcome = control->Reply();
    if (received == content_) {
      EXPECT_EQ(outcome, "226 Closing data connection.\r\n");
    } else {
      EXPECT_EQ(outcome, "426 Data connection closed abnormally.\r\n");
    }
    data.Close();
    // The session is waiting in a receive already: the interruption hits the
    // receive after the first NOOP, and the second NOOP tells the outcome.
    plan_.control_receive_interrupt = kSocketErrorInterrupted;
    EXPECT_EQ(control->Command("NOOP"), "200 NOOP Command successful.\r\n");
    control->Send("NOOP");
    try {
      EXPECT_EQ(control->Reply(), "200 NOOP Command successful.\r\n");
    } catch (const EQnException&) {
      // the session ended: the other defined outcome
    }
    control->Close();
  }
  EXPECT_EQ(plan_.faults_hit, 2);
  ExpectReleasedAndServing();
}

TEST_F(FaultInjectionTest, ShortSendsDeliverEveryReplyAndEveryByte) {
  plan_.short_send_max = 16;
  {
    std::unique_ptr<Control> control = LoggedIn();
    EXPECT_EQ(control->Command("SITE HELP"),
              "214-The following SITE commands are supported:\r\n214  HELP  DIRSTYLE\r\n");
    const int port = PassivePort(control->Command("PASV"));
    PassiveData data(port);
    EXPECT_EQ(control->Command("RETR f").substr(0, 4), "150 ");
    EXPECT_EQ(data.ReadAll(), content_);
    EXPECT_EQ(control->Reply(), "226 Closing data connection.\r\n");
    control->Close();
    data.Close();
  }
  plan_.short_send_max = 0;
  ExpectReleasedAndServing();
}

// An active-mode listener of the test, accepting one data connection.
class ActiveListener {
 public:
  ActiveListener() {
    listening_.OpenSocket();
    listening_.SetIP("127.0.0.1");
    listening_.SetPort(0);
    listening_.BindLocal();
    listening_.StartListen(4);
  }
  std::string PortArgument() const {
    return StrFormat("PORT 127,0,0,1,%d,%d", listening_.Port() / 256, listening_.Port() % 256);
  }
  std::string AcceptAndRead() {
    if (!listening_.WaitReadable(kWaitMs)) return "<no connection>";
    TQnSocketHandle accepted;
    if (!accepted.AcceptOn(listening_.SocketHandle())) return "<no connection>";
    std::string bytes;
    char buffer[65536];
    while (accepted.WaitReadable(kWaitMs)) {
      const int count = accepted.ReceiveBytes(buffer, sizeof(buffer), 0);
      if (count <= 0) break;
      bytes.append(buffer, static_cast<size_t>(count));
    }
    return bytes;
  }

 private:
  TQnSocketHandle listening_;
};

TEST_F(FaultInjectionTest, RefusedActiveConnectAnswers426AndKeepsTheSession) {
  {
    ActiveListener listener;
    std::unique_ptr<Control> control = LoggedIn();
    EXPECT_EQ(control->Command(listener.PortArgument()).substr(0, 4), "200 ");
    plan_.connect_error = kSocketErrorConnectionRefused;
    EXPECT_EQ(control->Command("RETR f"),
              "150 File status okay; about to open data connection.\r\n");
    EXPECT_EQ(control->Reply(), "426 Data connection closed abnormally.\r\n");
    EXPECT_EQ(control->Command("NOOP").substr(0, 4), "200 ");
    EXPECT_TRUE(WaitFor([] { return g_live_streams == 0; }));
    // The same channel connects again for the next transfer.
    EXPECT_EQ(control->Command("RETR f").substr(0, 4), "150 ");
    EXPECT_EQ(listener.AcceptAndRead(), content_);
    EXPECT_EQ(control->Reply(), "226 Closing data connection.\r\n");
    control->Close();
  }
  ExpectReleasedAndServing();
}

TEST_F(FaultInjectionTest, SlowActiveConnectStillTransfersEverything) {
  plan_.connect_delay_ms = 300;
  {
    ActiveListener listener;
    std::unique_ptr<Control> control = LoggedIn();
    EXPECT_EQ(control->Command(listener.PortArgument()).substr(0, 4), "200 ");
    EXPECT_EQ(control->Command("RETR f").substr(0, 4), "150 ");
    EXPECT_EQ(listener.AcceptAndRead(), content_);
    EXPECT_EQ(control->Reply(), "226 Closing data connection.\r\n");
    control->Close();
  }
  plan_.connect_delay_ms = 0;
  ExpectReleasedAndServing();
}

TEST_F(FaultInjectionTest, SwitchingOffEndsAnActiveConnectThatNeverCompletes) {
  ActiveListener listener;
  std::unique_ptr<Control> control = LoggedIn();
  EXPECT_EQ(control->Command(listener.PortArgument()).substr(0, 4), "200 ");
  plan_.connect_black_hole = true;
  EXPECT_EQ(control->Command("RETR f").substr(0, 4), "150 ");
  ASSERT_TRUE(WaitFor([&] { return plan_.faults_hit > 0; }));
  // Switching off closes the sessions' sockets; the connect must give up then,
  // long before the black hole would let it go.
  std::future<void> off = std::async(std::launch::async, [&] {
    try {
      server_->SetActive(false);
    } catch (const EQnException&) {
      server_.reset();  // the destructor waits for the sessions without limit
    }
  });
  EXPECT_EQ(off.wait_for(std::chrono::milliseconds(3 * kWaitMs)), std::future_status::ready)
      << "switching off waits for a connect that never completes";
  off.wait();
  EXPECT_TRUE(control->ClosedByServer());
  control->Close();
  EXPECT_TRUE(WaitFor([] { return g_live_streams == 0; }));
}

TEST_F(FaultInjectionTest, FullDiskDuringUploadAnswers426AndFreesTheFile) {
  {
    std::unique_ptr<Control> control = LoggedIn();
    const int port = PassivePort(control->Command("PASV"));
    PassiveData data(port);
    EXPECT_EQ(control->Command("STOR full").substr(0, 4), "150 ");
    data.Send(content_);
    data.Close();
    EXPECT_EQ(control->Reply(), "426 Data connection closed abnormally.\r\n");
    EXPECT_EQ(control->Command("NOOP").substr(0, 4), "200 ");
    EXPECT_TRUE(WaitFor([] { return g_live_streams == 0; }));
    control->Close();
  }
  ExpectReleasedAndServing();
}

}  // namespace
