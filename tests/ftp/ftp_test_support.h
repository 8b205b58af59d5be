#ifndef QNT_TESTS_FTP_FTP_TEST_SUPPORT_H_
#define QNT_TESTS_FTP_FTP_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ftp/ftp_server.h"
#include "ftp/user_manager.h"
#include "net/socket_handle.h"
#include "net/tcp_client.h"
#include "platform/memory_stream.h"

// One command line and the whole reply it must get, CR LF included.
struct Step {
  const char* send;
  const char* want;
};

// Every wait of these tests ends after this long.
inline constexpr int kWaitMs = 10000;

// Polls `condition` (sleeping between looks) until it holds or kWaitMs passed.
bool WaitUntil(const std::function<bool()>& condition);

// A small in-memory file tree and a log of what the server's events were asked,
// shared by the test thread and the server's session and channel threads.
class FakeTree {
 public:
  void Put(const std::string& path, const std::string& content);
  std::optional<std::string> Get(const std::string& path) const;
  void AddFolder(const std::string& path);
  bool HasFolder(const std::string& path) const;

  // Appends one line to the event log.
  void Record(const std::string& line);
  std::vector<std::string> Log() const;
  bool Logged(const std::string& line) const;
  void ClearLog();

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> files_;  // guarded by mutex_
  std::vector<std::string> folders_;          // guarded by mutex_
  std::vector<std::string> log_;              // guarded by mutex_
};

// A stream that writes its content into the tree when it is freed (the channel
// frees it when the transfer ends) and logs "freed <path>".
class TreeStream : public TMemoryStream {
 public:
  TreeStream(FakeTree& tree, std::string path, const std::string& content, bool store);
  ~TreeStream() override;

 private:
  FakeTree& tree_;
  std::string path_;
  bool store_;
};

// A download source that never ends: it hands out bytes until it is freed,
// which it logs as "freed endless".
class EndlessStream : public TStream {
 public:
  explicit EndlessStream(FakeTree& tree) : tree_(tree) {}
  ~EndlessStream() override;
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  void SetSize(int64_t) override {}
  int64_t Size() override { return int64_t{1} << 40; }

 private:
  FakeTree& tree_;
  int64_t position_ = 0;
};

// The test's end of a control connection. Lines must end in CR LF: they are
// read with that terminator, so a bare LF would not end a line.
class FtpControl {
 public:
  explicit FtpControl(int port, const std::string& host = "127.0.0.1");

  // One line without its CR LF.
  std::string ReadLine();
  // One whole reply as it was on the wire, every line with its CR LF.
  std::string ReadReply();
  void Send(const std::string& line);
  // Send, then ReadReply.
  std::string Command(const std::string& line);
  // True when `line` is answered by nothing at all: a NOOP sent after it gets
  // the next reply.
  bool NoReplyTo(const std::string& line);
  // Whether the server closed the connection (the next read fails).
  bool ClosedByServer();
  void Close() { client_.CloseConnection(); }
  TQnTCPClient& Connection() { return client_; }

 private:
  TQnTCPClient client_;
};

// The port of a "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)." reply.
int PassivePort(const std::string& reply);
// Connects to `host`:`port` and reads until the server closes.
std::string ReadDataFrom(int port, const std::string& host = "127.0.0.1");
// Connects to `host`:`port`, sends `bytes` and closes.
void SendDataTo(int port, const std::string& bytes, const std::string& host = "127.0.0.1");
// A data connection from `from` to the passive `port` of 127.0.0.1, its reads
// bounded by kWaitMs; opened, not yet read.
std::unique_ptr<TQnTCPClient> ConnectData(int port, const std::string& from = "127.0.0.1");
// PASV on `control`; checks that the 227 names 127.0.0.1 and returns its port.
int Pasv(FtpControl& control);
// RETR `name` over the passive channel on `port` that `control` prepared:
// checks the 150 and the 226 around the bytes and returns them.
std::string RetrieveFrom(FtpControl& control, int port, const std::string& name);
// Sends `line`, a listing command, over a new passive channel on `control`:
// the data when the command answers `opening` (then 226, checked), else the
// reply it gave instead.
std::string PassiveListing(
    FtpControl& control, const std::string& line,
    const std::string& opening = "125 File status okay; about to open data connection.\r\n");
// PASV, RETR of the fixture's endless file, and its data connection, which is
// never read: a download that runs until it is aborted or its session ends.
std::unique_ptr<TQnTCPClient> StartEndlessDownload(FtpControl& control);

// A listener for active-mode data connections on `host` (IPv4 or IPv6),
// accepting several in turn.
class ActiveListener {
 public:
  explicit ActiveListener(const std::string& host = "127.0.0.1");
  // "127,0,0,1,p1,p2" for PORT (IPv4 only).
  std::string PortArgument() const;
  // "|1|127.0.0.1|port|" or "|2|::1|port|" for EPRT.
  std::string EprtArgument() const;
  int Port() const { return listening_.Port(); }
  // Accepts the next connection (waiting at most kWaitMs) and reads it until
  // the server closes it.
  std::string AcceptAndRead();
  // Accepts the next connection, sends `bytes` and closes it.
  void AcceptAndSend(const std::string& bytes);

 private:
  std::unique_ptr<TQnSocketHandle> Accept();
  TQnSocketHandle listening_;
};

// All 256 byte values, CR LF pairs and lone CRs and LFs among them.
std::string AllByteValues();

// A server on 127.0.0.1 (a port the system chooses) whose events work on a
// FakeTree, with the account "user"/"secret" in a user manager.
// The after-login handler sets CurrentDir "/" and HomeDir "/home".
class FtpServerTest : public ::testing::Test {
 protected:
  FtpServerTest();
  ~FtpServerTest() override;

  // Switches the server on (once); settings read by the command table (HELP)
  // must be set before.
  void Start();
  int Port();
  // A new control connection to host_; its greeting is checked and consumed.
  std::unique_ptr<FtpControl> Connect();
  // Connect, then log in as "user".
  std::unique_ptr<FtpControl> LoggedIn();
  // LoggedIn, then CWD `folder`; the tree's log is cleared after it.
  std::unique_ptr<FtpControl> LoggedInAt(const std::string& folder);

  FakeTree tree_;
  TQnUserManager accounts_;
  TQnFTPServer server_;
  // The address the server listens on and the tests connect to.
  std::string host_ = "127.0.0.1";
};

#endif  // QNT_TESTS_FTP_FTP_TEST_SUPPORT_H_
