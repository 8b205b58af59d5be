// Runs hostile command lines through a logged-in FTP session: the server's line
// reading, command matching, argument splitting and dispatch, on an FTP server
// in this process (with the extended commands on) whose events work on a small
// in-memory tree. Data
// connections run too: the harness connects to every passive port it is
// offered, and active connections reach a sink in this process.
//
// Checks: every byte on the control connection belongs to a well-framed reply
// line; the server never connects to a host other than the client's; every
// session ends once its client has gone; the next session is greeted.
//
// Input: the bytes the client sends after "USER fuzz" and "PASS fuzz"; the
// harness adds "QUIT" at the end.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ftp/ftp_server.h"
#include "ftp/user_manager.h"
#include "fuzz/fuzz_check.h"
#include "net/socket_handle.h"
#include "platform/exceptions.h"
#include "platform/memory_stream.h"
#include "platform/text.h"
#include "stack/stack_wrapper.h"
#include "stack/text_helpers.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSliceMs = 20;           // one look at the sockets
constexpr int kInputDeadlineMs = 3000;  // one input, from connect to close
constexpr int kSessionEndMs = 10000;    // a session ends after its client left

// Ports that outbound connections of this process may reach as they are; every
// other connection to 127.0.0.1 is sent to the active sink instead.
std::mutex g_ports_mutex;
std::set<int> g_allowed_ports;  // guarded by g_ports_mutex
std::atomic<int> g_sink_port{0};

void AllowPort(int port) {
  std::lock_guard<std::mutex> lock(g_ports_mutex);
  g_allowed_ports.insert(port);
}

bool PortAllowed(int port) {
  std::lock_guard<std::mutex> lock(g_ports_mutex);
  return g_allowed_ports.count(port) != 0;
}

// Fuzz input chooses PORT arguments: keep every connection inside this process
// (nothing reaches other programs on the machine) and insist that the server
// only ever connects back to its client's host.
class ContainedStack : public TQnStackWrapper {
 public:
  int SocketConnect(TQnSocket socket, int family, const std::string& address,
                    int port) override {
    QN_FUZZ_CHECK(address == "127.0.0.1", "a data connection to %s:%d, not the client's host",
                  address.c_str(), port);
    return TQnStackWrapper::SocketConnect(socket, family, address,
                                          PortAllowed(port) ? port : g_sink_port.load());
  }
};

// Accepts active data connections and drains each until it is closed or quiet.
class ActiveSink {
 public:
  ActiveSink() {
    listening_.OpenSocket();
    listening_.SetIP("127.0.0.1");
    listening_.SetPort(0);
    listening_.BindLocal();
    listening_.StartListen(16);
    g_sink_port = listening_.Port();
    AllowPort(listening_.Port());
    thread_ = std::thread([this] { Run(); });
  }

  // Ends the accept loop and waits for it.
  void Stop() {
    listening_.ReleaseSocket();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run() {
    while (true) {
      TQnSocketHandle accepted;
      if (!accepted.AcceptOn(listening_.SocketHandle())) return;
      char buffer[65536];
      // A quiet connection is an upload waiting for bytes that never come.
      while (accepted.WaitReadable(50)) {
        if (accepted.ReceiveBytes(buffer, sizeof(buffer), 0) <= 0) break;
      }
      accepted.ReleaseSocket();
    }
  }

  TQnSocketHandle listening_;
  std::thread thread_;
};

class FuzzServer {
 public:
  FuzzServer() {
    TQnUserAccount& account = accounts_.Accounts().NewAccount();
    account.SetUserName("fuzz");
    account.SetPassword("fuzz");
    server_.SetUserAccounts(&accounts_);
    server_.SetEmulateSystem(ftpsUNIX);
    server_.SetSystemType("Unix Type:L8");
    server_.SetPassiveWaitTime(1000);
    server_.SetExtensions(true);  // the modern command set parses more client text
    server_.Bindings().AddBinding().SetIP("127.0.0.1");
    server_.Bindings().BindingAt(0).SetPort(0);
    InstallEvents();
    server_.SetActive(true);
    AllowPort(Port());
  }

  int Port() { return server_.Bindings().BindingAt(0).Port(); }

  // Switches the server off: its listener ends, and no session is left once
  // an input is done.
  void Stop() {
    try {
      server_.SetActive(false);
    } catch (const std::exception&) {
    }
  }

  bool Idle() { return TQnTCPServer::HasFewerThan(&server_.SessionThreads(), 1); }

 private:
  static void Refuse(TQnFTPServerThread& session, const std::string& text) {
    TQnRFCReply reply;
    reply.SetCodeAndText(550, text);
    session.SendReplyNow(reply);
  }

  static bool KnownFolder(const std::string& path) {
    const std::string folded = Trim(path);
    return folded == "/" || folded == "/pub" || folded == "/pub/" || folded == "/pub/sub" ||
           folded == "/pub/sub/";
  }

  void InstallEvents() {
    server_.OnAfterUserLogin = [](TQnFTPServerThread& session) {
      session.SetCurrentDir("/");
      session.SetHomeDir("/");
    };
    server_.OnChangeDirectory = [](TQnFTPServerThread& session, std::string& directory) {
      if (directory.rfind("../", 0) == 0) directory = "/";
      if (!KnownFolder(directory)) {
        Refuse(session, StrFormat("Directory %s does not exist", directory.c_str()));
        directory = session.CurrentDir();
      }
    };
    server_.OnListDirectory = [](TQnFTPServerThread&, const std::string&,
                                 TQnFTPListItems& listing) {
      for (const char* name : {"file", "pub", "notes.txt"}) {
        TQnFTPListItem& item = listing.Add();
        item.EntryName = name;
        item.EntrySize = 3000;
        item.EntryKind = std::string_view(name) == "pub" ? ekDirectory : ekFile;
        item.OwnerLabel = "owner";
        item.GroupLabel = "group";
        item.OwnerRights = item.GroupRights = item.OtherRights = "rwx";
      }
    };
    server_.OnRetrieveFile = [](TQnFTPServerThread& session, const std::string& name,
                                std::unique_ptr<TStream>& stream) {
      if (name.size() >= 4 && name.compare(name.size() - 4, 4, "file") == 0) {
        stream = std::make_unique<TMemoryStream>(std::string(3000, 'f'));
      } else {
        Refuse(session, StrFormat("%s: No such file or directory.", name.c_str()));
      }
    };
    // HASH, RANG and the X commands read the file's offsets from client text.
    server_.OnHashFile = [](TQnFTPServerThread& session, const std::string& name,
                            std::unique_ptr<TStream>& stream) {
      if (name.size() >= 4 && name.compare(name.size() - 4, 4, "file") == 0) {
        stream = std::make_unique<TMemoryStream>(std::string(3000, 'f'));
      } else {
        Refuse(session, StrFormat("%s: No such file or directory.", name.c_str()));
      }
    };
    server_.OnStoreFile = [](TQnFTPServerThread& session, const std::string& name, bool,
                             std::unique_ptr<TStream>& stream) {
      if (name.empty() || name.back() == '/') {
        Refuse(session, "Cannot create file");
        return;
      }
      stream = std::make_unique<TMemoryStream>();
    };
    server_.OnStoreUniqueFile = [](TQnFTPServerThread&, const std::string&,
                                   std::unique_ptr<TStream>& stream) {
      stream = std::make_unique<TMemoryStream>();
    };
    server_.OnMakeDirectory = [](TQnFTPServerThread& session, std::string& directory) {
      if (KnownFolder(directory)) Refuse(session, directory + ": Directory exists.");
    };
    server_.OnRemoveDirectory = [](TQnFTPServerThread& session, std::string& directory) {
      if (!KnownFolder(directory)) Refuse(session, directory + ": No such file or directory.");
    };
    server_.OnDeleteFile = [](TQnFTPServerThread& session, const std::string& name) {
      if (name != "file") Refuse(session, "File \"" + name + "\" not found");
    };
    server_.OnRenameFile = [](TQnFTPServerThread&, const std::string&, const std::string&) {};
    server_.OnGetFileSize = [](TQnFTPServerThread&, const std::string& name, int64_t& size) {
      if (name.find("file") != std::string::npos) size = 3000;
    };
    server_.OnGetFileTime = [](TQnFTPServerThread&, const std::string& name,
                               std::optional<std::time_t>& time) {
      if (name.find("file") != std::string::npos) time = 1046613909;
    };
    server_.OnSetFileTime = [](TQnFTPServerThread&, const std::string& name, std::time_t,
                               bool& done) { done = name.find("file") != std::string::npos; };
    server_.OnDataChannelError = [](const std::string&, const std::string&) {};
  }

  TQnUserManager accounts_;
  TQnFTPServer server_;
};

FuzzServer& Server() {
  static FuzzServer* server = [] {
    SetDefaultStackClass([] { return std::make_unique<ContainedStack>(); });
    // The harness's own socket handles need the stack held, as components do.
    // None of these is ever freed: their threads run until the process ends.
    new TQnStackUser();
    static ActiveSink* sink = new ActiveSink();
    static FuzzServer* fuzz_server = new FuzzServer();
    // libFuzzer ends the process with exit(), whose static destruction frees
    // the stack; the threads that use it must have ended by then. Registered
    // after the stack's own exit handler, so this one runs first.
    std::atexit([] {
      fuzz_server->Stop();
      sink->Stop();
    });
    return fuzz_server;
  }();
  return *server;
}

// The port of a "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)." line or of a
// "229 Entering Extended Passive Mode (|||port|)" line, or 0.
int PassivePort(const std::string& line) {
  const size_t open = line.find('(');
  const size_t close = line.find(')', open);
  if (open == std::string::npos || close == std::string::npos) return 0;
  std::string numbers = line.substr(open + 1, close - open - 1);
  if (line.rfind("229 ", 0) == 0) {
    return numbers.size() > 4 ? StrToIntDef(numbers.substr(3, numbers.size() - 4), 0) : 0;
  }
  for (int i = 0; i < 4; ++i) CutToken(numbers, ",");
  const std::string high = CutToken(numbers, ",");
  return StrToIntDef(high, 0) * 256 + StrToIntDef(numbers, 0);
}

// What arrived on the control connection, checked line by line as it comes.
class ReplyChecker {
 public:
  // Checks the complete lines of `bytes` added to what came before; returns
  // the ports of passive replies among them.
  std::vector<int> Add(std::string_view bytes) {
    std::vector<int> passive_ports;
    pending_ += bytes;
    size_t end;
    while ((end = pending_.find("\r\n")) != std::string::npos) {
      const std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 2);
      Check(line);
      if (line.rfind("227 ", 0) == 0 || line.rfind("229 ", 0) == 0) {
        passive_ports.push_back(PassivePort(line));
      }
    }
    return passive_ports;
  }

  // At the close: no partial line left, and the log-in answered as it should.
  void Finish() const {
    QN_FUZZ_CHECK(pending_.find('\n') == std::string::npos, "a reply line ended in a bare LF");
    QN_FUZZ_CHECK(pending_.empty(), "the connection closed inside a reply line: '%s'",
                  pending_.c_str());
  }

  int Replies() const { return replies_; }

 private:
  void Check(const std::string& line) {
    QN_FUZZ_CHECK(line.find('\n') == std::string::npos, "a bare LF inside a reply line");
    if (in_listing_) {  // STAT's listing lines, between its two 211 replies
      if (line == "211 End of Status") in_listing_ = false;
      return;
    }
    if (!multi_line_code_.empty()) {
      if (line.size() >= 4 && line.compare(0, 3, multi_line_code_) == 0 && line[3] == ' ') {
        multi_line_code_.clear();
      }
      return;
    }
    const bool framed = line.size() >= 4 && IsDigit(line[0]) && IsDigit(line[1]) &&
                        IsDigit(line[2]) && (line[3] == ' ' || line[3] == '-');
    QN_FUZZ_CHECK(framed, "reply line without a code: '%s'", line.c_str());
    ++replies_;
    if (replies_ == 1) QN_FUZZ_CHECK(line.rfind("220", 0) == 0, "greeting '%s'", line.c_str());
    if (replies_ == 2) QN_FUZZ_CHECK(line.rfind("331", 0) == 0, "USER got '%s'", line.c_str());
    if (replies_ == 3) QN_FUZZ_CHECK(line.rfind("230", 0) == 0, "PASS got '%s'", line.c_str());
    if (line[3] == '-') multi_line_code_ = line.substr(0, 3);
    if (line == "211 File status okay; about to open data connection.") in_listing_ = true;
  }

  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  std::string pending_;
  std::string multi_line_code_;
  bool in_listing_ = false;
  int replies_ = 0;
};

// Reads what is there on `handle` now; false once it is closed.
bool Drain(TQnSocketHandle& handle, std::string* into) {
  char buffer[65536];
  while (TQnSocketHandle::WaitSocketReadable(handle.SocketHandle(), 0)) {
    const int count = handle.ReceiveBytes(buffer, sizeof(buffer), 0);
    if (count <= 0) return false;
    if (into != nullptr) into->append(buffer, static_cast<size_t>(count));
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzServer& server = Server();
  TQnSocketHandle control;
  control.OpenSocket();
  control.SetRemote("127.0.0.1", server.Port());
  QN_FUZZ_CHECK(control.ConnectRemote(kAddressFamilyInet) != kSocketError,
                "the server no longer accepts connections");

  const std::string script =
      "USER fuzz\r\nPASS fuzz\r\n" + std::string(FuzzText(data, size)) + "\r\nQUIT\r\n";
  ReplyChecker replies;
  std::vector<std::unique_ptr<TQnSocketHandle>> data_connections;
  size_t sent = 0;
  bool open = true;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kInputDeadlineMs);
  while (open && Clock::now() < deadline) {
    // Send in pieces between reads, so that a server that stops reading (a
    // dropped session, a long line) never blocks the harness.
    if (sent < script.size() && replies.Replies() > 0) {
      const int count = control.SendBytes(script.data() + sent,
                                          static_cast<int>(std::min<size_t>(script.size() - sent, 4096)), 0);
      if (count <= 0) break;
      sent += static_cast<size_t>(count);
    }
    TQnSocketHandle::WaitSocketReadable(control.SocketHandle(), kSliceMs);
    std::string received;
    open = Drain(control, &received);
    for (int port : replies.Add(received)) {
      if (port <= 0 || port > 65535) continue;
      AllowPort(port);
      auto connection = std::make_unique<TQnSocketHandle>();
      connection->OpenSocket();
      connection->SetRemote("127.0.0.1", port);
      try {
        // A transfer may be over before its data connection is looked at.
        if (connection->ConnectRemote(kAddressFamilyInet) != kSocketError) {
          data_connections.push_back(std::move(connection));
        }
      } catch (const EQnSocketError&) {
      }
    }
    for (auto& connection : data_connections) {
      if (connection->HasSocket() && !Drain(*connection, nullptr)) connection->ReleaseSocket();
    }
  }
  if (!open) replies.Finish();
  for (auto& connection : data_connections) connection->ReleaseSocket();
  control.ReleaseSocket();

  // The session and its data channel end once the client is gone.
  const Clock::time_point end_by = Clock::now() + std::chrono::milliseconds(kSessionEndMs);
  while (!server.Idle() && Clock::now() < end_by) SleepMs(2);
  QN_FUZZ_CHECK(server.Idle(), "a session outlived its client by %d ms", kSessionEndMs);
  return 0;
}
