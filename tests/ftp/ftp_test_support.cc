#include "tests/ftp/ftp_test_support.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "net/rfc_reply.h"
#include "platform/exceptions.h"
#include "platform/text.h"
#include "stack/text_helpers.h"

bool WaitUntil(const std::function<bool()>& condition) {
  // The steady clock keeps the limit right even if the system time is changed during a test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  // The condition is looked at before the deadline, so one that becomes true during the last sleep
  // still counts.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// --- FakeTree -------------------------------------------------------------------

void FakeTree::Put(const std::string& path, const std::string& content) {
  std::lock_guard<std::mutex> lock(mutex_);
  files_[path] = content;
}

std::optional<std::string> FakeTree::Get(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  // Returns a copy, so the caller can use the content after the lock is released and while other
  // threads replace the file.
  return it->second;
}

void FakeTree::AddFolder(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  folders_.push_back(path);
}

bool FakeTree::HasFolder(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::find(folders_.begin(), folders_.end(), path) != folders_.end();
}

void FakeTree::Record(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  log_.push_back(line);
}

std::vector<std::string> FakeTree::Log() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return log_;
}

bool FakeTree::Logged(const std::string& line) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::find(log_.begin(), log_.end(), line) != log_.end();
}

void FakeTree::ClearLog() {
  std::lock_guard<std::mutex> lock(mutex_);
  log_.clear();
}

// --- streams ----------------------------------------------------------------------

TreeStream::TreeStream(FakeTree& tree, std::string path, const std::string& content, bool store)
    : TMemoryStream(content), tree_(tree), path_(std::move(path)), store_(store) {}

TreeStream::~TreeStream() {
  // The content goes in before the log line: a test that has seen "freed <path>" can rely on
  // finding the file. DataString still works here because the base class is destroyed after this
  // body.
  if (store_) tree_.Put(path_, DataString());
  tree_.Record("freed " + path_);
}

EndlessStream::~EndlessStream() { tree_.Record("freed endless"); }

int64_t EndlessStream::Read(void* buffer, int64_t count) {
  // Fills the whole request each time and never returns a short count or zero, so the reader sees
  // no end of data. The position is counted but does not affect the bytes.
  std::memset(buffer, 'x', static_cast<size_t>(count));
  position_ += count;
  return count;
}

int64_t EndlessStream::Seek(int64_t offset, TSeekOrigin origin) {
  switch (origin) {
    case TSeekOrigin::soBeginning:
      position_ = offset;
      break;
    case TSeekOrigin::soCurrent:
      position_ += offset;
      break;
    case TSeekOrigin::soEnd:
      // Relative to the nominal size of 2^40: an offset of -1 gives 1099511627775.
      position_ = Size() + offset;
      break;
  }
  return position_;
}

// --- FtpControl --------------------------------------------------------------------

FtpControl::FtpControl(int port, const std::string& host) {
  client_.SetHost(host);
  client_.SetPort(port);
  client_.SetReadTimeout(kWaitMs);
  client_.OpenConnection();
}

std::string FtpControl::ReadLine() { return client_.ReadLine("\r\n"); }

std::string FtpControl::ReadReply() {
  std::string reply;
  while (true) {
    const std::string line = ReadLine();
    // Puts back the CR LF that ReadLine strips. "214-The following..." has a dash in fourth place,
    // so reading goes on; "214  HELP  DIRSTYLE" has a blank there and ends the reply.
    reply += line + "\r\n";
    // The last line of a reply: three digits and a blank.
    if (line.size() >= 4 && line[3] == ' ' &&
        std::all_of(line.begin(), line.begin() + 3, [](char c) { return c >= '0' && c <= '9'; })) {
      return reply;
    }
  }
}

void FtpControl::Send(const std::string& line) { client_.WriteLine(line); }

std::string FtpControl::Command(const std::string& line) {
  Send(line);
  return ReadReply();
}

bool FtpControl::NoReplyTo(const std::string& line) {
  Send(line);
  // If `line` did get a reply, Command returns that one, the comparison fails, and the NOOP's own
  // reply stays unread on the connection.
  return Command("NOOP") == "200 NOOP Command successful.\r\n";
}

bool FtpControl::ClosedByServer() {
  try {
    const std::string line = client_.ReadLine("\r\n");
    return line.empty() && client_.LastLineTimedOut();
  } catch (const EQnConnClosedGracefully&) {
    return true;
  } catch (const EQnSocketError&) {
    return true;  // a reset counts as a close
  }
}

// --- data connections ---------------------------------------------------------------

int PassivePort(const std::string& reply) {
  const size_t open = reply.find('(');
  const size_t close = reply.find(')');
  TStringList parts;
  // For "(127,0,0,1,19,137)" the last two fields give 19 * 256 + 137 = 5001. Without parentheses
  // both positions are npos, the sums wrap, and the whole reply is split, so a refusal such as
  // "530 Not logged in." fails the field count.
  SplitFields(reply.substr(open + 1, close - open - 1), parts, ",");
  EXPECT_EQ(parts.Count(), 6) << reply;
  // EXPECT_EQ does not stop the function, so this keeps the indexing below within the list.
  if (parts.Count() != 6) return 0;
  return StrToInt(parts[4]) * 256 + StrToInt(parts[5]);
}

// Call it after the transfer command has been answered; the final reply is then read from the
// control connection.
std::string ReadDataFrom(int port, const std::string& host) {
  TQnTCPClient data;
  data.SetHost(host);
  data.SetPort(port);
  data.SetReadTimeout(kWaitMs);
  data.OpenConnection();
  std::string bytes = data.ReadUntilClosed();
  data.CloseConnection();
  return bytes;
}

void SendDataTo(int port, const std::string& bytes, const std::string& host) {
  TQnTCPClient data;
  data.SetHost(host);
  data.SetPort(port);
  data.OpenConnection();
  data.WriteText(bytes);
  // In stream mode the close is what tells the server that the upload is complete.
  data.CloseConnection();
}

std::unique_ptr<TQnTCPClient> ConnectData(int port, const std::string& from) {
  auto data = std::make_unique<TQnTCPClient>();
  data->SetBoundIP(from);
  data->SetHost("127.0.0.1");
  data->SetPort(port);
  data->SetReadTimeout(kWaitMs);
  data->OpenConnection();
  return data;
}

int Pasv(FtpControl& control) {
  const std::string reply = control.Command("PASV");
  EXPECT_EQ(reply.rfind("227 Entering Passive Mode (127,0,0,1,", 0), 0u) << reply;
  return PassivePort(reply);
}

std::string RetrieveFrom(FtpControl& control, int port, const std::string& name) {
  EXPECT_EQ(control.Command("RETR " + name),
            "150 File status okay; about to open data connection.\r\n")
      << name;
  std::string bytes = ReadDataFrom(port);
  EXPECT_EQ(control.ReadReply(), "226 Closing data connection.\r\n") << name;
  return bytes;
}

std::string PassiveListing(FtpControl& control, const std::string& line,
                           const std::string& opening) {
  const int port = PassivePort(control.Command("PASV"));
  const std::string reply = control.Command(line);
  if (reply != opening) return reply;
  std::string data = ReadDataFrom(port);
  EXPECT_EQ(control.ReadReply(), "226 Closing data connection.\r\n") << line;
  return data;
}

std::unique_ptr<TQnTCPClient> StartEndlessDownload(FtpControl& control) {
  const int port = Pasv(control);
  EXPECT_EQ(control.Command("RETR endless"),
            "150 File status okay; about to open data connection.\r\n");
  return ConnectData(port);
}

ActiveListener::ActiveListener(const std::string& host) {
  // The address family follows from the host text, so "::1" opens an IPv6 socket.
  listening_.OpenSocket(kSocketTypeStream, kProtocolDefault, TQnStack::AddressFamilyOf(host));
  listening_.SetIP(host);
  // Port 0 lets the system pick a free port, which the argument methods read back from the socket.
  listening_.SetPort(0);
  listening_.BindLocal();
  listening_.StartListen(5);
}

std::string ActiveListener::PortArgument() const {
  // The reverse of PassivePort: port 50000 becomes 195,80, since 195 * 256 + 80 = 50000. The
  // address part is fixed.
  return StrFormat("127,0,0,1,%d,%d", listening_.Port() / 256, listening_.Port() % 256);
}

std::string ActiveListener::EprtArgument() const {
  const int protocol = listening_.Family() == kAddressFamilyInet6 ? 2 : 1;
  return StrFormat("|%d|%s|%d|", protocol, listening_.IP().c_str(), listening_.Port());
}

std::unique_ptr<TQnSocketHandle> ActiveListener::Accept() {
  // Waiting first bounds the time; a bare accept could block for as long as the server does not
  // connect.
  if (!listening_.WaitReadable(kWaitMs)) {
    ADD_FAILURE() << "no active data connection came";
    return nullptr;
  }
  auto accepted = std::make_unique<TQnSocketHandle>();
  if (!accepted->AcceptOn(listening_.SocketHandle())) return nullptr;
  return accepted;
}

std::string ActiveListener::AcceptAndRead() {
  std::unique_ptr<TQnSocketHandle> accepted = Accept();
  if (!accepted) return "<no connection>";
  std::string bytes;
  char buffer[4096];
  // The limit applies to each wait and not to the whole transfer. A count of zero means the server
  // closed and a negative one that receiving failed; both end the loop with the bytes so far.
  while (accepted->WaitReadable(kWaitMs)) {
    const int count = accepted->ReceiveBytes(buffer, sizeof(buffer), 0);
    if (count <= 0) return bytes;
    bytes.append(buffer, static_cast<size_t>(count));
  }
  ADD_FAILURE() << "the active data connection was not closed";
  return bytes;
}

void ActiveListener::AcceptAndSend(const std::string& bytes) {
  std::unique_ptr<TQnSocketHandle> accepted = Accept();
  if (!accepted) return;
  size_t sent = 0;
  // One send may take fewer bytes than offered, so the rest is sent from the new offset. Empty
  // `bytes` skips the loop and the connection is just closed.
  while (sent < bytes.size()) {
    const int count =
        accepted->SendBytes(bytes.data() + sent, static_cast<int>(bytes.size() - sent), 0);
    // ASSERT macros return without a value, so they fit only a void function such as this.
    ASSERT_GT(count, 0);
    sent += static_cast<size_t>(count);
  }
  accepted->ReleaseSocket();
}

std::string AllByteValues() {
  std::string bytes;
  // The counter is an int because an unsigned char would wrap before reaching 256. Appending char
  // by char also keeps the zero byte; the result is 256 + 24 + 256 = 536 bytes.
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  return bytes + "line\r\nbare lf\nbare cr\r\r\n" + bytes;
}

// --- FtpServerTest ---------------------------------------------------------------------

FtpServerTest::FtpServerTest() {
  TQnUserAccount& account = accounts_.Accounts().NewAccount();
  account.SetUserName("user");
  account.SetPassword("secret");
  // The server gets a pointer to the fixture's member, which is declared before server_ and so is
  // destroyed after it.
  server_.SetUserAccounts(&accounts_);
  server_.SetEmulateSystem(ftpsUNIX);
  server_.Bindings().AddBinding().SetIP("127.0.0.1");
  server_.Bindings().BindingAt(0).SetPort(0);

  // These handlers run on server threads, so what they share with the test goes through tree_ and
  // its lock.
  server_.OnAfterUserLogin = [this](TQnFTPServerThread& session) {
    session.SetCurrentDir("/");
    session.SetHomeDir("/home");
    tree_.Record("login " + session.Username());
  };
  server_.OnChangeDirectory = [this](TQnFTPServerThread& session, std::string& directory) {
    tree_.Record("cwd " + directory);
    // `directory` carries the request in and the result out. "../" is answered without looking at
    // the folder list.
    if (directory == "../") {
      directory = "/parent";
    } else if (!tree_.HasFolder(directory)) {
      TQnRFCReply reply;
      reply.SetCodeAndText(550, StrFormat("Directory %s does not exist", directory.c_str()));
      session.SendReplyNow(reply);
      // The refused request is set back to the current directory, so the session does not move to
      // a folder that is not there.
      directory = session.CurrentDir();
    }
  };
  server_.OnRetrieveFile = [this](TQnFTPServerThread& session, const std::string& name,
                                  std::unique_ptr<TStream>& stream) {
    tree_.Record("retrieve " + name);
    if (name == "/endless") {
      stream = std::make_unique<EndlessStream>(tree_);
    } else if (std::optional<std::string> content = tree_.Get(name)) {
      stream = std::make_unique<TreeStream>(tree_, name, *content, false);
    } else {
      // The stream stays empty on this path; the 550 sent here is the client's answer.
      TQnRFCReply reply;
      reply.SetCodeAndText(550, StrFormat("%s: No such file or directory.", name.c_str()));
      session.SendReplyNow(reply);
    }
  };
  server_.OnStoreFile = [this](TQnFTPServerThread&, const std::string& name, bool append,
                               std::unique_ptr<TStream>& stream) {
    tree_.Record(StrFormat("store %s append=%d", name.c_str(), append ? 1 : 0));
    // Freeing the stream replaces the whole file, so an append has to start from the old content.
    // Appending to a missing file starts empty.
    const std::string existing = append ? tree_.Get(name).value_or("") : "";
    stream = std::make_unique<TreeStream>(tree_, name, existing, true);
  };
  server_.OnStoreUniqueFile = [this](TQnFTPServerThread&, const std::string& name,
                                     std::unique_ptr<TStream>& stream) {
    tree_.Record("unique " + name);
    if (tree_.Get(name)) return;  // exists: the engine tries another name
    // Reserves the name at once. The stream writes its content only when freed, and until then a
    // second unique store would take the name as free.
    tree_.Put(name, "");
    stream = std::make_unique<TreeStream>(tree_, name, "", true);
  };
}

// Switched off first, while the tree and the accounts that its threads use still exist.
FtpServerTest::~FtpServerTest() { server_.SetActive(false); }

void FtpServerTest::Start() {
  if (!server_.Active()) server_.SetActive(true);
}

int FtpServerTest::Port() {
  // The real port is known only once the server listens, because the binding asks for port 0.
  Start();
  return server_.Bindings().BindingAt(0).Port();
}

std::unique_ptr<FtpControl> FtpServerTest::Connect() {
  auto control = std::make_unique<FtpControl>(Port(), host_);
  // Consuming the greeting keeps replies in step: the next ReadReply belongs to the first command.
  EXPECT_EQ(control->ReadReply(), "220 QNT FTP Server ready.\r\n");
  return control;
}

std::unique_ptr<FtpControl> FtpServerTest::LoggedIn() {
  std::unique_ptr<FtpControl> control = Connect();
  EXPECT_EQ(control->Command("USER user"), "331 User name okay, need password.\r\n");
  EXPECT_EQ(control->Command("PASS secret"), "230 User logged in, proceed.\r\n");
  return control;
}

std::unique_ptr<FtpControl> FtpServerTest::LoggedInAt(const std::string& folder) {
  std::unique_ptr<FtpControl> control = LoggedIn();
  EXPECT_EQ(control->Command("CWD " + folder), "250 CWD Command successful.\r\n");
  tree_.ClearLog();
  return control;
}
