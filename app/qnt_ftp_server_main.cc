#include "app/qnt_ftp_server_main.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <limits>
#include <utility>
#include <vector>

#include "app/accounts_file.h"
#include "app/folder_list_source.h"
#include "app/metrics_listener.h"
#include "app/metrics_pages.h"
#include "app/session_monitor.h"
#include "app/session_trace.h"
#include "app/path_helpers.h"
#include "app/port_mapping.h"
#include "app/router.h"
#include "app/server_hooks.h"
#include "app/server_settings.h"
#include "app/transfer_log.h"
#include "ftp/password_hash.h"
#include "net/proxy_protocol.h"
#include "net/rfc_reply.h"
#include "platform/date_time.h"
#include "platform/exceptions.h"
#include "platform/file_system.h"
#include "platform/ini_file.h"
#include "platform/string_list.h"
#include "platform/text.h"
#include "stack/network_list.h"
#include "stack/stack.h"

namespace {

// The listen queue the application gives its server: a burst of connects must
// not leave clients waiting for a greeting.
constexpr int kListenQueue = 4096;
// The longest a balancer's PROXY header may take; a balancer sends it at once.
constexpr int kProxyHeaderWaitMs = 30000;

// The lifetime asked of the router for each mapping, and the wait before the
// next attempt when it is absent or refuses.
constexpr int kMappingLifetimeSeconds = 3600;
constexpr int kMappingRetrySeconds = 300;

constexpr const char* kNameNotAllowedText = "Requested action not taken. File name not allowed.";
// An entry past QuotaFiles (the reply of an upload cut at QuotaBytes is the
// data channel's).
constexpr const char* kQuotaExceededText =
    "Requested file action aborted. Exceeded storage allocation.";

// Bytes are replaced, not dropped, so a CR or LF in a client's name cannot split one log line into
// two. Bytes from 128 up stay, which keeps UTF-8 names readable; without the cast they would be
// negative where char is signed and count as below 32.
std::string WithoutControlCharacters(const std::string& text) {
  std::string shown = text;
  for (char& c : shown) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 32 || byte == 127) c = '?';
  }
  return shown;
}

// A setting in seconds as the server's milliseconds, held below the largest
// value the server takes.
int SecondsAsMilliseconds(int seconds) {
  // With a 32-bit int the limit is 2147483 seconds: 3000000 becomes 2147483000 milliseconds, where
  // the plain product would overflow. The lower end is not limited, so callers pass positive
  // settings only.
  constexpr int kLongest = std::numeric_limits<int>::max() / 1000;
  return std::min(seconds, kLongest) * 1000;
}

// Four decimal numbers from 0 to 255 separated by ".", as a 227 reply writes
// them.
bool IsIPv4Address(const std::string& text) {
  int parts = 0;
  size_t start = 0;
  // The `<=` lets the loop see the empty part after a final ".", so "1.2.3.4." is refused, and so
  // is an empty text.
  while (start <= text.size()) {
    size_t end = text.find('.', start);
    if (end == std::string::npos) end = text.size();
    const std::string part = text.substr(start, end - start);
    // The order of the tests matters: std::stoi runs only on one to three digits, so it can
    // neither throw nor overflow.
    if (part.empty() || part.size() > 3 ||
        part.find_first_not_of("0123456789") != std::string::npos || std::stoi(part) > 255) {
      return false;
    }
    ++parts;
    start = end + 1;
  }
  return parts == 4;
}

// What a reload changes in the accounts, as the log says it: names added and
// removed, passwords changed (never the passwords themselves).
std::vector<std::string> AccountChanges(const TQnUserAccounts& before,
                                        const TQnUserAccounts& after) {
  std::vector<std::string> changes;
  for (const auto& account : after) {
    const TQnUserAccount* old = before.FindAccount(account->UserName());
    if (old == nullptr) {
      changes.push_back("account " + account->UserName() + " added");
    } else if (old->Password() != account->Password()) {
      changes.push_back("password of " + account->UserName() + " changed");
    }
  }
  for (const auto& account : before) {
    if (after.FindAccount(account->UserName()) == nullptr) {
      changes.push_back("account " + account->UserName() + " removed");
    }
  }
  return changes;
}

// A host name as a resolver takes it: labels of letters, digits and "-",
// joined by ".", with at least one letter (so that a mistyped address such as
// "10.0.0.256" is not taken for a name).
bool IsHostName(const std::string& text) {
  if (text.empty() || text.size() > 253 || text.front() == '.' || text.back() == '.' ||
      text.find("..") != std::string::npos || text.front() == '-') {
    return false;
  }
  constexpr const char* kNameCharacters =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.";
  return text.find_first_not_of(kNameCharacters) == std::string::npos &&
         text.find_first_not_of("0123456789.") != std::string::npos;
}

// A CIDR list setting; a mistake in it names the setting.
TQnNetworkList NetworkSetting(const char* name, const std::string& text) {
  try {
    return TQnNetworkList::Parse(text);
  } catch (const EConvertError& error) {
    throw TPlatformError(StrFormat("%s: %s", name, error.what()));
  }
}

// A client's name as a reply or an error message shows it: a NUL byte, which
// no name can hold and which would end the text there, as "?".
std::string Shown(std::string name) {
  std::replace(name.begin(), name.end(), '\0', '?');
  return name;
}

// A file that a transfer holds refuses to be deleted or renamed, in the words
// of a transfer that finds it held.
std::string InUseText(const char* action, const std::string& name) {
  return StrFormat("Cannot %s file \"%s\". %s", action, Shown(name).c_str(),
                   std::strerror(EWOULDBLOCK));
}

}  // namespace

TfmQNTFTPServer::TfmQNTFTPServer(TLogSink& log, TMainView& view, std::string working_dir)
    : log_(log),
      view_(view),
      working_dir_(std::move(working_dir)),
      qn_user_mgr_(std::make_unique<TQnUserManager>()),
      qn_ftp_server_(std::make_unique<TQnFTPServer>()) {
  qn_user_mgr_->SetCaseSensitiveUsernames(false);
  qn_user_mgr_->SetCaseSensitivePasswords(false);

  TQnFTPServer& server = *qn_ftp_server_;
  server.SetDefaultPort(21);
  server.Greeting().SetCodeAndText(220, "QNT FTP Server ready.");
  server.MaxConnectionReply().ResetReply();
  server.SetReplyExceptionCode(0);
  server.ReplyUnknownCommand().SetCodeAndText(500, "Syntax error, command unrecognized.");
  server.SetSystemType("WIN32");
  server.SetListenQueue(kListenQueue);

  server.OnAfterUserLogin = [this](TQnFTPServerThread& s) { QnFTPServerAfterUserLogin(s); };
  server.OnUserLoginFailed = [this](TQnFTPServerThread& s, const std::string& name) {
    QnFTPServerUserLoginFailed(s, name);
  };
  server.OnChangeDirectory = [this](TQnFTPServerThread& s, std::string& d) {
    QnFTPServerChangeDirectory(s, d);
  };
  server.OnListDirectory = [this](TQnFTPServerThread& s, const std::string& p,
                                  TQnFTPListItems& l) { QnFTPServerListDirectory(s, p, l); };
  server.OnOpenDirectoryListing = [this](TQnFTPServerThread& s, const std::string& p,
                                         std::unique_ptr<TQnFTPListSource>& v) {
    QnFTPServerOpenDirectoryListing(s, p, v);
  };
  server.OnRenameFile = [this](TQnFTPServerThread& s, const std::string& f,
                               const std::string& t) { QnFTPServerRenameFile(s, f, t); };
  server.OnDeleteFile = [this](TQnFTPServerThread& s, const std::string& p) {
    QnFTPServerDeleteFile(s, p);
  };
  server.OnRetrieveFile = [this](TQnFTPServerThread& s, const std::string& f,
                                 std::unique_ptr<TStream>& v) { QnFTPServerRetrieveFile(s, f, v); };
  server.OnHashFile = [this](TQnFTPServerThread& s, const std::string& f,
                             std::unique_ptr<TStream>& v) { QnFTPServerHashFile(s, f, v); };
  server.OnStoreFile = [this](TQnFTPServerThread& s, const std::string& f, bool a,
                              std::unique_ptr<TStream>& v) { QnFTPServerStoreFile(s, f, a, v); };
  server.OnStoreUniqueFile = [this](TQnFTPServerThread& s, const std::string& f,
                                    std::unique_ptr<TStream>& v) {
    QnFTPServerStoreUniqueFile(s, f, v);
  };
  server.OnMakeDirectory = [this](TQnFTPServerThread& s, std::string& d) {
    QnFTPServerMakeDirectory(s, d);
  };
  server.OnRemoveDirectory = [this](TQnFTPServerThread& s, std::string& d) {
    QnFTPServerRemoveDirectory(s, d);
  };
  server.OnGetFileSize = [this](TQnFTPServerThread& s, const std::string& f, int64_t& v) {
    QnFTPServerGetFileSize(s, f, v);
  };
  server.OnGetFileTime = [this](TQnFTPServerThread& s, const std::string& f,
                                std::optional<std::time_t>& v) { QnFTPServerGetFileTime(s, f, v); };
  server.OnSetFileTime = [this](TQnFTPServerThread& s, const std::string& f, std::time_t t,
                                bool& v) { QnFTPServerSetFileTime(s, f, t, v); };
  server.OnDataChannelError = [this](const std::string& caption, const std::string& text) {
    view_.ShowThreadError(caption, text);
  };
  // Where the failed log-ins go: the activity log keeps its own lines.
  server.OnDataConnectionFailed = [this](TQnDataFailureCause, const std::string& text) {
    view_.ShowWarning(WithoutControlCharacters(text));
  };
  monitor_ = std::make_unique<TSessionMonitor>([this] { return qn_ftp_server_->Snapshot(); });
  server.OnWarning = [this](const std::string& text) {
    if (logging_.load()) view_.ShowWarning(WithoutControlCharacters(text));
  };
  storage_usages_.OnRecounted = [this](const std::string& home, int64_t bytes, int64_t files) {
    AddLogLine(StrFormat("Recounted home \"%s\": %lld bytes in %lld entries", home.c_str(),
                         static_cast<long long>(bytes), static_cast<long long>(files)));
  };
  server.OnPassiveAddress = [this](TQnFTPServerThread& s, const std::string& address) {
    AddLogLine(StrFormat("Client %s is told passive address %s", s.PeerIP().c_str(),
                         address.c_str()));
  };
}

TfmQNTFTPServer::~TfmQNTFTPServer() {
  logging_.store(false);
  // Its walks tell the log, which goes before it.
  storage_usages_.Stop();
  metrics_.reset();
  monitor_->Stop();
  try {
    qn_ftp_server_->SetActive(false);
  } catch (const std::exception&) {
    // Sessions that outlast the terminate wait: the server's destructor waits
    // for them without limit, so none outlives what it uses.
  }
  // Removed only now: until the sessions ended, clients still came through.
  port_mapping_.reset();
  qn_ftp_server_.reset();
}

// --- start-up ----------------------------------------------------------------------

bool TfmQNTFTPServer::Open() {
  // A failure may leave the server partly configured. That does no harm to a caller that gives up
  // on false, since activation is the last step of FormCreate.
  try {
    FormCreate();
    return true;
  } catch (const std::exception& error) {
    view_.ShowError(ErrorBoxText(error.what()));
    return false;
  }
}

void TfmQNTFTPServer::FormCreate() {
  LoadAccounts();
  qn_ftp_server_->SetUserAccounts(qn_user_mgr_.get());
  LoadUserSettings();
  LoadGreeting();
  qn_ftp_server_->SetEmulateSystem(ftpsUNIX);
  qn_ftp_server_->SetSystemType("Unix Type:L8");
  qn_ftp_server_->Bindings().Clear();
  LoadServerConfig();
  // Listening before the server does: a port that is taken fails the start-up
  // with nothing served.
  if (settings_.metrics_port != 0) {
    metrics_ = std::make_unique<TMetricsListener>(
        settings_.metrics_address, settings_.metrics_port,
        [this](const std::string& method, const std::string& path) {
          return ServeMetricsRequest(method, path, *monitor_->Latest());
        });
  }
  qn_ftp_server_->SetActive(true);
  StartPortMapping();
  monitor_->Start(kSamplePeriod, sample_handler_);
}

std::shared_ptr<const TSessionsView> TfmQNTFTPServer::SessionsView() const {
  return monitor_->Latest();
}

void TfmQNTFTPServer::SetSampleHandler(std::function<void(const TSessionsView&)> handler) {
  sample_handler_ = std::move(handler);
}

int TfmQNTFTPServer::MetricsPort() const { return metrics_ ? metrics_->Port() : 0; }

bool TfmQNTFTPServer::Kick(uint64_t id) {
  TQnSessionSnapshot who;
  const bool found = qn_ftp_server_->WithSnapshotOf(id, who) && qn_ftp_server_->KickSession(id);
  if (found) {
    view_.ShowWarning(WithoutControlCharacters(StrFormat(
        "Session %llu (%s at %s) kicked by the operator", static_cast<unsigned long long>(id),
        who.shown.empty() ? "not logged in" : who.shown.c_str(), who.client_address.c_str())));
  }
  return found;
}

bool TfmQNTFTPServer::BanAddressOf(uint64_t id) {
  TQnSessionSnapshot who;
  if (!qn_ftp_server_->WithSnapshotOf(id, who)) return false;
  const std::chrono::seconds duration(operator_ban_seconds_.load());
  int kicked = 0;
  const std::optional<TQnBanNotice> ban =
      qn_ftp_server_->BanAddress(who.client_address, "banned by the operator", duration, kicked);
  const std::string user = who.shown.empty() ? "not logged in" : who.shown;
  if (ban) {
    view_.ShowWarning(WithoutControlCharacters(StrFormat(
        "Client %s banned by the operator for %lld s at session %llu (%s); sessions ended: %d",
        ban->client.c_str(), static_cast<long long>(ban->duration.count()),
        static_cast<unsigned long long>(id), user.c_str(), kicked)));
  } else {
    view_.ShowWarning(WithoutControlCharacters(StrFormat(
        "Client %s is in [Ban] SafeList and was not banned; sessions ended: %d",
        who.client_address.c_str(), kicked)));
  }
  return true;
}

bool TfmQNTFTPServer::LiftBan(const std::string& client) {
  if (!qn_ftp_server_->LiftBan(client)) return false;
  view_.ShowWarning(
      WithoutControlCharacters(StrFormat("Ban of client %s lifted by the operator", client.c_str())));
  return true;
}

std::string TfmQNTFTPServer::StartTrace(uint64_t id, std::function<void(const std::string&)> pane) {
  TQnSessionSnapshot who;
  if (!qn_ftp_server_->WithSnapshotOf(id, who)) return std::string();
  const std::string file_name =
      working_dir_ + StrFormat("/Trace-%llu.log", static_cast<unsigned long long>(id));
  auto trace = std::make_shared<TSessionTrace>(file_name, std::move(pane));
  if (!qn_ftp_server_->StartTrace(id, trace)) {
    trace->SessionEnded();
    return std::string();
  }
  return file_name;
}

bool TfmQNTFTPServer::StopTrace(uint64_t id) { return qn_ftp_server_->StopTrace(id); }

std::string TfmQNTFTPServer::ConfigFile(const char* name) const {
  return working_dir_ + "/Config/" + name;
}

bool TfmQNTFTPServer::LoadAccounts() {
  TQnUserAccounts& accounts = qn_user_mgr_->Accounts();
  ReadAccountsFile(accounts);
  qn_user_mgr_->PrepareStandInHash();
  return accounts.Count() > 0;
}

void TfmQNTFTPServer::ReadAccountsFile(TQnUserAccounts& accounts) const {
  const std::string file_name = ConfigFile("Accounts.txt");
  TStringList lines;
  lines.LoadFromFile(file_name);
  ReadAccounts(lines, file_name, accounts);
}

void TfmQNTFTPServer::LoadGreeting() {
  TStringList lines;
  lines.LoadFromFile(ConfigFile("Welcome.txt"));
  qn_ftp_server_->Greeting().SetText(lines);
}

void TfmQNTFTPServer::LoadUserSettings() {
  qn_ftp_server_->SetUserSettings(ReadUserSettings(users_text_));
}

std::shared_ptr<const TQnUserSettings> TfmQNTFTPServer::ReadUserSettings(std::string& text) const {
  const std::string file_name = ConfigFile("Users.ini");
  text.clear();
  if (!FileExists(file_name)) return std::make_shared<TQnUserSettings>();
  TStringList lines;
  lines.LoadFromFile(file_name);
  text = lines.Text();
  return TQnUserSettings::Parse(text, file_name);
}

bool TfmQNTFTPServer::LoadServerConfig() {
  const std::string file_name = ConfigFile("Config.ini");
  if (!FileExists(file_name)) {
    throw TPlatformError("Can not Find Config File : " + file_name);
  }
  const TIniFile ini(file_name);
  const std::string ip = ini.ReadString("HOST", "IP", "");
  int port = ini.ReadInteger("HOST", "Port", 0);
  if (ip.empty()) throw TPlatformError("Can not Find IP Parameter!");
  if (port == 0) port = qn_ftp_server_->DefaultPort();
  // The socket takes 16 bits: 99999 would listen on 34463 while the start-up
  // line told 99999.
  if (port < 1 || port > 65535) {
    throw TPlatformError(StrFormat("[HOST] Port must be a port from 1 to 65535 (%d)", port));
  }
  const int data_port = ini.ReadInteger("Server", "DataPort", 0);
  if (data_port != 0) qn_ftp_server_->SetDefaultPort(data_port);
  const TServerSettings settings = ReadSettings(ini);
  // Without the extended commands an IPv6 client could not open a single data
  // connection (PORT and PASV carry IPv4 addresses only).
  if (!settings.extensions && TQnStack::IsIPv6Address(ip)) {
    throw TPlatformError(StrFormat("IPv6 address %s in [HOST] IP needs [Server] Extensions=1",
                                   ip.c_str()));
  }
  SetServerRoot(settings.root);
  ApplySettings(settings);
  AddConfiguredBinding(ip, port);
  if (settings.tls_implicit_port != 0) {
    // On the same address: the same clients reach it.
    if (settings.tls_implicit_port == port) {
      throw TPlatformError(StrFormat("[TLS] ImplicitPort %d is the control port [HOST] Port",
                                     settings.tls_implicit_port));
    }
    AddConfiguredBinding(ip, settings.tls_implicit_port);
  }
  return true;
}

void TfmQNTFTPServer::ApplySettings(const TServerSettings& settings) {
  // Each setting beyond the description reaches the server here, as a plain
  // value; a setting left at its default changes nothing.
  CheckSettings(settings);
  qn_ftp_server_->SetExtensions(settings.extensions);
  // AtomicUploads and MapPorts take effect once, at start-up (a reload leaves
  // them as they are).
  if (settings.atomic_uploads != 0) UseAtomicUploads(settings.atomic_uploads);
  map_ports_ = settings.map_ports;
  // TransferLog: the file opens now, so that one that cannot be written fails
  // the start-up rather than every transfer.
  if (!settings.transfer_log.empty()) {
    const std::string& name = settings.transfer_log;
    transfer_log_ = std::make_unique<TTransferLog>(name[0] == '/' ? name
                                                                  : working_dir_ + "/" + name);
  }
  qn_ftp_server_->SetUploadReceipt(settings.upload_receipt);
  if (transfer_log_ || settings.upload_receipt) {
    qn_ftp_server_->OnTransferEnd = [this](const TQnTransferRecord& r) {
      QnFTPServerTransferEnd(r);
    };
  }
  // Sent only when a limit is set; set now, since a reload may set one.
  qn_ftp_server_->MaxConnectionReply().SetCodeAndText(421, "Too many connections, try again later.");
  TQnFTPServer& server = *qn_ftp_server_;
  server.SetLocalNetworks(NetworkSetting("[Passive] LocalNetworks", settings.local_networks));
  // PROXY protocol: the balancers' header must come within the time a client
  // has to act (IdleTimeout), and never later than kProxyHeaderWait.
  if (settings.proxy_protocol) {
    int wait = kProxyHeaderWaitMs;
    if (settings.idle_timeout > 0) {
      wait = std::min(wait, SecondsAsMilliseconds(settings.idle_timeout));
    }
    server.SetProxyProtocol(std::make_unique<TQnProxyProtocol>(
        NetworkSetting("[Server] ProxyFrom", settings.proxy_from), wait));
  }
  if (settings.tls_implicit_port != 0) server.SetImplicitTlsPort(settings.tls_implicit_port);
  LoadCertificate(settings);
  ApplyLiveSettings(settings);
  settings_ = settings;

  // [Hooks]: last, so that they wrap the handlers assigned above.
  server_hooks_ = TServerHooks::FromSettings(settings, working_dir_, server_root_,
                                             [this](const std::string& line) { AddLogLine(line); });
  if (server_hooks_) server_hooks_->Attach(*qn_ftp_server_);
}

void TfmQNTFTPServer::CheckSettings(const TServerSettings& settings) const {
  const int port_min = settings.passive_port_min;
  const int port_max = settings.passive_port_max;
  if ((port_min != 0 || port_max != 0) &&
      (port_min < 1 || port_max > 65535 || port_min > port_max)) {
    throw TPlatformError(StrFormat(
        "[Passive] PortMin and PortMax must name a range of ports from 1 to 65535 (%d - %d)",
        port_min, port_max));
  }
  if (!settings.passive_address.empty() && !IsIPv4Address(settings.passive_address) &&
      !IsHostName(settings.passive_address)) {
    throw TPlatformError(
        "[Passive] Address must be an IPv4 address in dotted form or a host name: " +
        settings.passive_address);
  }
  // [TLS]: a certificate with its key offers AUTH TLS. Half a pair, or a
  // requirement nobody could meet, is a mistake the operator must hear of.
  const bool has_certificate = !settings.tls_certificate.empty();
  const bool has_private_key = !settings.tls_private_key.empty();
  if (has_certificate != has_private_key) {
    throw TPlatformError(has_certificate ? "[TLS] Certificate is set but PrivateKey is not"
                                         : "[TLS] PrivateKey is set but Certificate is not");
  }
  if (!has_certificate && settings.tls_require) {
    throw TPlatformError("[TLS] Require is set but Certificate and PrivateKey are not");
  }
  if (settings.tls_implicit_port != 0) {
    if (!has_certificate) {
      throw TPlatformError("[TLS] ImplicitPort is set but Certificate and PrivateKey are not");
    }
    if (settings.tls_implicit_port < 1 || settings.tls_implicit_port > 65535) {
      throw TPlatformError(StrFormat("[TLS] ImplicitPort must be a port from 1 to 65535 (%d)",
                                     settings.tls_implicit_port));
    }
  }
  if (settings.atomic_uploads < 0 || settings.atomic_uploads > 2) {
    throw TPlatformError(
        StrFormat("[Server] AtomicUploads must be 0, 1 or 2 (%d)", settings.atomic_uploads));
  }
  // MapPorts: only the ports named can be forwarded, and a router takes them
  // one request each, so the range must be set (and small is best).
  if (!settings.map_ports.empty()) {
    if (settings.map_ports != "upnp" && settings.map_ports != "natpmp") {
      throw TPlatformError("[Passive] MapPorts must be upnp or natpmp: " + settings.map_ports);
    }
    if (port_min == 0) {
      throw TPlatformError("[Passive] MapPorts needs the passive range PortMin and PortMax");
    }
  }
  NetworkSetting("[Passive] LocalNetworks", settings.local_networks);
  NetworkSetting("[Access] Allow", settings.access_allow);
  NetworkSetting("[Access] Deny", settings.access_deny);
  NetworkSetting("[Ban] SafeList", settings.ban_safe_list);
  if (settings.ban_failures < 0 ||
      (settings.ban_failures > 0 && (settings.ban_window <= 0 || settings.ban_duration <= 0))) {
    throw TPlatformError(
        "[Ban] Failures must be 0 (no bans), or more with Window and Duration in seconds");
  }
  if (settings.download_rate < 0 || settings.upload_rate < 0) {
    throw TPlatformError("[Limits] DownloadRate and UploadRate must be 0 or more KiB/s");
  }
  if (settings.proxy_protocol &&
      NetworkSetting("[Server] ProxyFrom", settings.proxy_from).Empty()) {
    throw TPlatformError("[Server] ProxyProtocol is set but ProxyFrom names no balancer");
  }
}

TServerSettings TfmQNTFTPServer::ReadSettings(const TIniFile& ini) {
  std::vector<std::string> warnings;
  TServerSettings settings = ReadServerSettings(ini, &warnings);
  for (const std::string& warning : warnings) view_.ShowWarning(WithoutControlCharacters(warning));
  return settings;
}

void TfmQNTFTPServer::LoadCertificate(const TServerSettings& settings) {
  if (settings.tls_certificate.empty()) return;
  const auto in_working_dir = [this](const std::string& name) {
    return !name.empty() && name[0] == '/' ? name : working_dir_ + "/" + name;
  };
  qn_ftp_server_->LoadTlsCertificate(in_working_dir(settings.tls_certificate),
                                     in_working_dir(settings.tls_private_key));
}

void TfmQNTFTPServer::ApplyLiveSettings(const TServerSettings& settings) {
  // Shared downloads, anonymous log-ins, passive ports and address; limits and
  // time-outs: idle sessions, stalled transfers, too many clients, password
  // guessing. All read by sessions as they serve, so a reload sets them too,
  // and a key no longer in the file goes back to its default.
  TQnFTPServer& server = *qn_ftp_server_;
  shared_downloads_.store(settings.shared_downloads);
  server.SetAllowAnonymousLogin(settings.anonymous);
  server.SetPassivePortRange(settings.passive_port_min, settings.passive_port_max);
  server.SetPassiveAddress(settings.passive_address);
  server.SetIdleTimeout(settings.idle_timeout > 0 ? SecondsAsMilliseconds(settings.idle_timeout) : 0);
  server.SetDataTimeout(settings.data_timeout > 0 ? SecondsAsMilliseconds(settings.data_timeout) : 0);
  server.SetMaxConnections(std::max(settings.max_connections, 0));
  server.SetMaxConnectionsPerIP(std::max(settings.max_connections_per_ip, 0));
  server.SetMaxLoginFailures(std::max(settings.max_login_failures, 0));
  server.SetLoginTimeout(settings.login_timeout > 0 ? SecondsAsMilliseconds(settings.login_timeout)
                                                    : 0);
  // [Access] and [Ban]: who may connect at all; bans in force stay.
  server.SetAccessRules(NetworkSetting("[Access] Allow", settings.access_allow),
                        NetworkSetting("[Access] Deny", settings.access_deny));
  TQnBanRules bans;
  bans.failures = settings.ban_failures;
  bans.window = std::chrono::seconds(settings.ban_window);
  bans.duration = std::chrono::seconds(settings.ban_duration);
  bans.safe_list = NetworkSetting("[Ban] SafeList", settings.ban_safe_list);
  server.SetBanRules(std::move(bans));
  operator_ban_seconds_.store(settings.ban_duration > 0 ? settings.ban_duration
                                                        : kOperatorBanDuration.count());
  // [Limits]: KiB/s for the whole server, each direction on its own; running
  // transfers follow a change.
  server.SetDownloadRate(settings.download_rate * 1024);
  server.SetUploadRate(settings.upload_rate * 1024);
  server.SetTlsRequired(settings.tls_require);
  server.SetTlsRequireReuse(settings.tls_require_reuse);
}

bool TfmQNTFTPServer::Reload() {
  std::lock_guard<std::mutex> lock(reload_mutex_);
  try {
    // Everything is read and checked before anything changes: a file that
    // cannot be used leaves the server as it was.
    TQnUserAccounts accounts;
    accounts.SetCaseSensitiveUsernames(qn_user_mgr_->CaseSensitiveUsernames());
    accounts.SetCaseSensitivePasswords(qn_user_mgr_->CaseSensitivePasswords());
    ReadAccountsFile(accounts);
    std::string users_text;
    std::shared_ptr<const TQnUserSettings> users = ReadUserSettings(users_text);
    const std::string config_file = ConfigFile("Config.ini");
    if (!FileExists(config_file)) throw TPlatformError("Can not Find Config File : " + config_file);
    const TIniFile ini(config_file);
    const TServerSettings settings = ReadSettings(ini);
    CheckSettings(settings);
    const bool tls_before = !settings_.tls_certificate.empty();
    const bool tls_now = !settings.tls_certificate.empty();
    // The one step that may still fail loads the certificate, and keeps the
    // old one when it does.
    if (tls_before && tls_now) LoadCertificate(settings);

    std::vector<std::string> changes = AccountChanges(qn_user_mgr_->Accounts(), accounts);
    qn_user_mgr_->ReplaceAccounts(accounts);
    if (users_text != users_text_) changes.push_back("Users.ini changed");
    users_text_ = std::move(users_text);
    qn_ftp_server_->SetUserSettings(users);
    const std::string ip = ini.ReadString("HOST", "IP", "");
    const int port = ini.ReadInteger("HOST", "Port", 0);
    const TQnSocketHandles& bindings = qn_ftp_server_->Bindings();
    if (bindings.Count() > 0 &&
        (ip != bindings.At(0).IP() || (port != 0 && port != bindings.At(0).Port()))) {
      changes.push_back("[HOST] IP and Port needs a restart");
    }
    TServerSettings applied = settings;
    if (tls_before != tls_now) {
      applied.tls_certificate = settings_.tls_certificate;
      applied.tls_private_key = settings_.tls_private_key;
      applied.tls_require = settings_.tls_require;
      applied.tls_require_reuse = settings_.tls_require_reuse;
    }
    // What needs a restart stays as it is until then.
    applied.root = settings_.root;
    applied.extensions = settings_.extensions;
    applied.transfer_log = settings_.transfer_log;
    applied.proxy_protocol = settings_.proxy_protocol;
    applied.proxy_from = settings_.proxy_from;
    applied.local_networks = settings_.local_networks;
    applied.tls_implicit_port = settings_.tls_implicit_port;
    applied.atomic_uploads = settings_.atomic_uploads;
    applied.upload_receipt = settings_.upload_receipt;
    applied.map_ports = settings_.map_ports;
    applied.hook_after_upload = settings_.hook_after_upload;
    applied.hook_after_download = settings_.hook_after_download;
    applied.hook_after_delete = settings_.hook_after_delete;
    applied.hook_after_rename = settings_.hook_after_rename;
    applied.hook_after_login = settings_.hook_after_login;
    applied.hook_max_running = settings_.hook_max_running;
    applied.hook_max_queued = settings_.hook_max_queued;
    applied.hook_timeout = settings_.hook_timeout;
    applied.metrics_address = settings_.metrics_address;
    applied.metrics_port = settings_.metrics_port;
    // The router forwards the ports it was given at start-up.
    if (!settings_.map_ports.empty()) {
      applied.passive_port_min = settings_.passive_port_min;
      applied.passive_port_max = settings_.passive_port_max;
    }
    // A change that the applied settings do not take waits for a restart.
    const std::vector<TSettingValue> before = SettingValues(settings_);
    const std::vector<TSettingValue> after = SettingValues(settings);
    const std::vector<TSettingValue> taken = SettingValues(applied);
    for (size_t i = 0; i < after.size(); ++i) {
      if (before[i].value == after[i].value) continue;
      const bool applies = taken[i].value == after[i].value;
      changes.push_back(StrFormat("%s \"%s\" -> \"%s\"%s", after[i].name, before[i].value.c_str(),
                                  after[i].value.c_str(), applies ? "" : " needs a restart"));
    }
    ApplyLiveSettings(applied);
    settings_ = applied;

    // Sessions of an account that is gone, or disabled, end after their
    // current transfer; anonymous ones when anonymous log-ins are off.
    const TQnUserManager& manager = *qn_user_mgr_;
    qn_ftp_server_->RevokeSessions([&manager, &users, &applied](const TQnSessionSnapshot& s) {
      if (!s.logged_in) return false;
      if (s.anonymous) return !applied.anonymous || users->ForAnonymous()->disabled;
      return manager.Accounts().FindAccount(s.user) == nullptr || users->ForAccount(s.user)->disabled;
    });
    if (changes.empty()) changes.push_back("nothing changed");
    for (const std::string& change : changes) AddLogLine("Reload: " + change);
    // Other programs may have added or removed files in a counted home.
    storage_usages_.Recount();
    return true;
  } catch (const std::exception& error) {
    AddLogLine(std::string("Reload failed, nothing changed: ") + error.what());
    view_.ShowError(ErrorBoxText(std::string("Reload failed, nothing changed: ") + error.what()));
    return false;
  }
}

void TfmQNTFTPServer::StartPortMapping() {
  if (map_ports_.empty()) return;
  TQnFTPServer& server = *qn_ftp_server_;
  std::vector<int> ports;
  std::string local_address;
  for (int i = 0; i < server.Bindings().Count(); ++i) {
    const TQnSocketHandle& binding = server.Bindings().BindingAt(i);
    ports.push_back(binding.Port());
    // Any address (or an IPv6 one, which no IPv4 mapping can name): the router
    // forwards to the one it sees this host at.
    if (binding.IP() != "0.0.0.0" && !TQnStack::IsIPv6Address(binding.IP())) {
      local_address = binding.IP();
    }
  }
  for (int port = server.PassivePortMin(); port <= server.PassivePortMax(); ++port) {
    if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
  }
  port_mapping_ = std::make_unique<TPortMapping>(
      map_ports_ == "upnp" ? NewUpnpRouter(local_address) : NewNatpmpRouter(), std::move(ports),
      kMappingLifetimeSeconds, kMappingRetrySeconds);
  port_mapping_->OnExternalAddress = [this](const std::string& address) {
    qn_ftp_server_->SetRouterAddress(address);
  };
  port_mapping_->OnLog = [this](const std::string& text) { AddLogLine(text); };
  port_mapping_->OnWarning = [this](const std::string& text) {
    if (logging_.load()) view_.ShowWarning(WithoutControlCharacters(text));
  };
  port_mapping_->Start();
}

// FormCreate has emptied the list, so this becomes its single entry. Address and port must be set
// before activation, which follows when LoadServerConfig returns.
void TfmQNTFTPServer::AddConfiguredBinding(const std::string& address, int port) {
  TQnSocketHandle& binding = qn_ftp_server_->Bindings().AddBinding();
  binding.SetIP(address);
  binding.SetPort(port);
}

void TfmQNTFTPServer::SetServerRoot(const std::string& root) {
  const std::string normalized =
      NormalizeRoot(root.empty() ? std::string(kDefaultServerRoot) : root, working_dir_);
  root_folder_ = std::make_shared<TRootFolder>(normalized);
  server_root_ = normalized;
}

// --- activity log --------------------------------------------------------------------

void TfmQNTFTPServer::AddLogLine(const std::string& text) {
  // Session threads read the flag while the destructor clears it. A thread that has just passed
  // this test may still append its line, so the log must live until the server has ended.
  if (!logging_.load()) return;
  log_.AppendLine(WithoutControlCharacters(text));
}

void TfmQNTFTPServer::btnSaveLogClick() {
  std::string file_name;
  // A cancelled dialog ends here without a message; a view that has no dialog answers false too,
  // and then nothing is written.
  if (!view_.ExecuteSaveDialog(file_name)) return;
  try {
    SaveLogText(file_name, view_.LogText());
  } catch (const std::exception& error) {
    view_.ShowError(ErrorBoxText(error.what()));
  }
}

// --- replies -------------------------------------------------------------------------

void TfmQNTFTPServer::SendCodeReply(TQnFTPServerThread& session, const std::string& code,
                                    const std::string& message) {
  // The code goes in both as a number and as text: "550" gives 550, and text that is no number
  // gives 0. The message passes through a string list, so line breaks in it separate the lines of
  // the reply.
  TQnRFCReply reply;
  reply.SetNumericCode(StrToIntDef(code, 0));
  reply.SetTextCode(code);
  TStringList lines;
  lines.SetText(message);
  reply.SetText(lines);
  SendReply(session, reply);
}

void TfmQNTFTPServer::SendReply(TQnFTPServerThread& session, const TQnRFCReply& reply) {
  session.SendReplyNow(reply);
}

// --- file-system events ------------------------------------------------------------

TQnAccess TfmQNTFTPServer::Resolve(TQnFTPServerThread& session, const std::string& ftp_path,
                                   unsigned right, THomePath& path) {
  const TQnSessionContext& context = session.Context();
  path.folder = context.HomeFolder();
  const TQnAccess access = context.Resolve(ftp_path, right, path.relative);
  if (access == TQnAccess::kDenied) SendCodeReply(session, "550", "Permission denied.");
  if (access == TQnAccess::kGranted) path.local = LocalPath(session.HomeDir(), ftp_path);
  return access;
}

std::unique_ptr<TStream> TfmQNTFTPServer::OpenForReading(TQnFTPServerThread& session,
                                                         const std::string& ftp_path,
                                                         THomePath& file) {
  const TQnAccess access = Resolve(session, ftp_path, arDownload, file);
  if (access == TQnAccess::kDenied) return nullptr;
  if (access == TQnAccess::kGranted) {
    // Opened first and looked for only when that fails: a download then costs
    // one lookup of the path, not two.
    try {
      return file.folder->OpenRead(
          file.relative, Shown(ftp_path),
          shared_downloads_ ? TShareMode::fmShareDenyWrite : TShareMode::fmShareExclusive);
    } catch (const EFOpenError&) {
      if (file.folder->FileExists(file.relative)) throw;
    }
  }
  SendCodeReply(session, "550",
                StrFormat("%s: No such file or directory.", Shown(ftp_path).c_str()));
  return nullptr;
}

const std::string& TfmQNTFTPServer::Who(const TQnFTPServerThread& session) {
  const std::string& shown = session.Context().Shown();
  return shown.empty() ? session.Username() : shown;
}

std::shared_ptr<const TRootFolder> TfmQNTFTPServer::OpenHome(const std::string& home,
                                                             bool create, std::string& reason) {
  if (home == "/") return root_folder_;
  const std::string relative = home.substr(1);
  std::lock_guard<std::mutex> lock(homes_mutex_);
  std::weak_ptr<const TRootFolder>& cached = homes_[relative];
  if (std::shared_ptr<const TRootFolder> folder = cached.lock()) return folder;
  if (create && !root_folder_->DirectoryExists(relative)) {
    // One level at a time, each beneath the root.
    for (size_t slash = relative.find('/'); ; slash = relative.find('/', slash + 1)) {
      const std::string level = relative.substr(0, slash);
      if (!root_folder_->DirectoryExists(level) && !root_folder_->CreateDir(level)) {
        reason = StrFormat("cannot create the home folder \"%s\"", home.c_str());
        return nullptr;
      }
      if (slash == std::string::npos) break;
    }
  }
  std::shared_ptr<const TRootFolder> folder = root_folder_->OpenSubfolder(relative);
  if (!folder) {
    reason = StrFormat("the home folder \"%s\" does not exist", home.c_str());
    return nullptr;
  }
  cached = folder;
  return folder;
}

void TfmQNTFTPServer::QnFTPServerAfterUserLogin(TQnFTPServerThread& ASender) {
  const bool anonymous = ASender.LoginKind() == lkAnonymous;
  const std::shared_ptr<const TQnUserSettings> users = qn_ftp_server_->UserSettings();
  std::shared_ptr<const TQnAccountSettings> account =
      anonymous ? users->ForAnonymous() : users->ForAccount(ASender.Username());
  const std::string home = account->HomeOf(ASender.Username());
  std::string reason;
  std::shared_ptr<const TRootFolder> folder =
      root_folder_ ? OpenHome(home, account->create_home, reason) : nullptr;
  if (root_folder_ && !folder) {
    AddLogLine(StrFormat("User : %s Login refused: %s", Who(ASender).c_str(), reason.c_str()));
    SendCodeReply(ASender, "530", "Not logged in.");
    return;
  }
  // The home's usage is measured at the first log-in that has a quota, on a
  // thread of its own; an account without one still counts its changes.
  const bool quota = account->quota_bytes > 0 || account->quota_files > 0;
  std::shared_ptr<TQnStorageUsage> usage = quota && folder
                                               ? storage_usages_.ForHome(home, folder)
                                               : storage_usages_.Find(home);
  ASender.Context().OpenHome(std::move(account), home, std::move(folder),
                             qn_ftp_server_->UserSettingsGeneration());
  ASender.Context().SetStorageUsage(std::move(usage));
  ASender.SetHomeDir(home == "/" ? server_root_ : server_root_ + home.substr(1) + "/");
  ASender.SetCurrentDir("/");
  // Joined, not formatted: this runs deep in every log-in, where the C
  // library's formatter (about 3 KiB of stack) would leave one more page
  // resident on the stack of every idle session.
  AddLogLine("User : " + Who(ASender) + " Login in Home Directory \"" + ASender.CurrentDir() +
             "\"");
}

bool TfmQNTFTPServer::RoomForEntry(TQnFTPServerThread& session) {
  const TQnSessionContext& context = session.Context();
  const TQnAccountSettings* account = context.Account();
  const std::shared_ptr<TQnStorageUsage>& usage = context.StorageUsage();
  if (!usage || account == nullptr || account->quota_files <= 0 ||
      usage->Files() < account->quota_files) {
    return true;
  }
  if (logging_.load()) {
    view_.ShowWarning(WithoutControlCharacters(StrFormat(
        "New entry by %s at %s refused: QuotaFiles (%lld) reached", Who(session).c_str(),
        session.PeerIP().c_str(), static_cast<long long>(account->quota_files))));
  }
  SendCodeReply(session, "552", kQuotaExceededText);
  return false;
}

void TfmQNTFTPServer::CountUpload(TQnFTPServerThread& session, std::unique_ptr<TStream>& stream,
                                  int64_t replaced) {
  const std::shared_ptr<TQnStorageUsage>& usage = session.Context().StorageUsage();
  if (!usage || !stream) return;
  const TQnAccountSettings* account = session.Context().Account();
  // An account of the home without a quota of its own still counts its bytes.
  const int64_t quota = account != nullptr && account->quota_bytes > 0
                            ? account->quota_bytes
                            : std::numeric_limits<int64_t>::max();
  std::function<void()> exceeded;
  if (quota != std::numeric_limits<int64_t>::max()) {
    // Copied now: the upload's channel thread reports, and touches no session.
    exceeded = [this, told = StrFormat("Upload by %s at %s stopped: QuotaBytes (%lld) reached",
                                       Who(session).c_str(), session.PeerIP().c_str(),
                                       static_cast<long long>(quota))] {
      if (logging_.load()) view_.ShowWarning(WithoutControlCharacters(told));
    };
  }
  stream = std::make_unique<TQnQuotaStream>(std::move(stream), usage, quota, replaced,
                                            std::move(exceeded));
}

void TfmQNTFTPServer::QnFTPServerUserLoginFailed(TQnFTPServerThread& ASender,
                                                 const std::string& AUsername) {
  // For the operator, not the activity log, which holds successes only.
  if (!logging_.load()) return;
  view_.ShowWarning(WithoutControlCharacters(StrFormat(
      "Failed login for user \"%s\" from %s", Shown(AUsername).c_str(),
      ASender.PeerIP().c_str())));
}

TLeftOutEntry TfmQNTFTPServer::LeftOutLogger(std::string local_folder) {
  return [this, local_folder = std::move(local_folder)](const std::string& name) {
    AddLogLine(StrFormat("Listing of \"%s\" leaves out \"%s\": the name holds a line break",
                         local_folder.c_str(), name.c_str()));
  };
}

void TfmQNTFTPServer::QnFTPServerListDirectory(TQnFTPServerThread& ASender,
                                               const std::string& APath,
                                               TQnFTPListItems& ADirectoryListing) {
  THomePath folder;
  if (Resolve(ASender, APath, arList, folder) != TQnAccess::kGranted) return;
  std::unique_ptr<TRootFolderListing> listing = folder.folder->OpenListing(folder.relative);
  if (!listing) return;
  const TQnAccountSettings* account = ASender.Context().Account();
  const TLeftOutEntry left_out = LeftOutLogger(folder.local);
  TRootEntry entry;
  while (NextListableEntry(*listing, entry, left_out)) {
    TQnFTPListItem& item = ADirectoryListing.Add();
    FillListItem(entry, item);
    if (account != nullptr) SetAccountRights(account->rules, folder.relative, item);
  }
}

void TfmQNTFTPServer::QnFTPServerOpenDirectoryListing(TQnFTPServerThread& ASender,
                                                      const std::string& APath,
                                                      std::unique_ptr<TQnFTPListSource>& VSource) {
  THomePath folder;
  if (Resolve(ASender, APath, arList, folder) != TQnAccess::kGranted) return;
  std::unique_ptr<TRootFolderListing> listing = folder.folder->OpenListing(folder.relative);
  if (!listing) return;
  // The listing may be read on the data channel's thread: it holds what it
  // reads, the home and the account's settings, itself.
  VSource = std::make_unique<TFolderListSource>(std::move(listing), ASender.Context().HomeShared(),
                                                ASender.Context().AccountShared(),
                                                folder.relative, LeftOutLogger(folder.local));
}

void TfmQNTFTPServer::QnFTPServerChangeDirectory(TQnFTPServerThread& ASender,
                                                 std::string& VDirectory) {
  THomePath folder;
  TQnAccess access = TQnAccess::kOutside;
  if (VDirectory.compare(0, 3, "../") == 0) {
    // The home has no parent: the move then names nothing, shown as "/".
    std::string current;
    const bool inside =
        ASender.Context().Resolve(ASender.CurrentDir(), arEnter, current) != TQnAccess::kOutside;
    const std::optional<std::string> parent = inside ? ParentFolder(current) : std::nullopt;
    VDirectory = parent.value_or("/");
    if (parent) access = Resolve(ASender, *parent, arEnter, folder);
  } else {
    access = Resolve(ASender, VDirectory, arEnter, folder);
  }
  if (access == TQnAccess::kGranted && folder.folder->DirectoryExists(folder.relative)) return;
  if (access != TQnAccess::kDenied) {
    SendCodeReply(ASender, "550",
                  StrFormat("Directory %s does not exist", Shown(VDirectory).c_str()));
  }
  VDirectory = ASender.CurrentDir();
}

void TfmQNTFTPServer::QnFTPServerRetrieveFile(TQnFTPServerThread& ASender,
                                              const std::string& AFileName,
                                              std::unique_ptr<TStream>& VStream) {
  THomePath file;
  VStream = OpenForReading(ASender, AFileName, file);
  if (VStream) {
    AddLogLine(StrFormat("User : %s Retrieve File \"%s\"", Who(ASender).c_str(),
                         file.local.c_str()));
  }
}

void TfmQNTFTPServer::QnFTPServerHashFile(TQnFTPServerThread& ASender,
                                          const std::string& AFileName,
                                          std::unique_ptr<TStream>& VStream) {
  // A digest tells what the file holds: it takes the right a download takes.
  THomePath file;
  VStream = OpenForReading(ASender, AFileName, file);
}

void TfmQNTFTPServer::QnFTPServerStoreFile(TQnFTPServerThread& ASender,
                                           const std::string& AFileName, bool AAppend,
                                           std::unique_ptr<TStream>& VStream) {
  if (HoldsLineBreak(AFileName)) {
    SendCodeReply(ASender, "553", kNameNotAllowedText);
    return;
  }
  // AAppend without APPE is a resumed STOR: it adds to what is there, as
  // APPE does, and takes the same right.
  THomePath file;
  if (Resolve(ASender, AFileName, AAppend ? arAppend : arUpload, file) != TQnAccess::kGranted) {
    return;
  }
  const bool exists = file.folder->FileExists(file.relative);
  // Replacing what is there is a right of its own.
  THomePath same;
  if (exists && !AAppend && Resolve(ASender, AFileName, arOverwrite, same) != TQnAccess::kGranted) {
    return;
  }
  if (!exists && !RoomForEntry(ASender)) return;
  const int64_t replaced =
      exists ? std::max<int64_t>(0, file.folder->FileSize(file.relative)) : -1;
  // The errors name the client's path: a reply never shows where the root is.
  if (AAppend && exists) {
    VStream = file.folder->OpenWrite(file.relative, Shown(AFileName));
  } else {
    VStream = file.folder->Create(file.relative, Shown(AFileName));
  }
  CountUpload(ASender, VStream, replaced);
  AddLogLine(StrFormat("User : %s Store File \"%s\"", Who(ASender).c_str(), file.local.c_str()));
}

void TfmQNTFTPServer::QnFTPServerStoreUniqueFile(TQnFTPServerThread& ASender,
                                                 const std::string& AFileName,
                                                 std::unique_ptr<TStream>& VStream) {
  THomePath file;
  if (Resolve(ASender, AFileName, arUpload, file) != TQnAccess::kGranted) return;
  if (!RoomForEntry(ASender)) return;
  try {
    VStream = file.folder->CreateNew(file.relative, Shown(AFileName));
  } catch (const EFCreateError&) {
    // A taken name leaves no stream, and the server tries another one.
    if (file.folder->NameTaken(file.relative)) return;
    throw;
  }
  CountUpload(ASender, VStream, -1);
  AddLogLine(StrFormat("User : %s Store File \"%s\"", Who(ASender).c_str(), file.local.c_str()));
}

void TfmQNTFTPServer::QnFTPServerMakeDirectory(TQnFTPServerThread& ASender,
                                               std::string& VDirectory) {
  if (HoldsLineBreak(VDirectory)) {
    SendCodeReply(ASender, "553", kNameNotAllowedText);
    return;
  }
  THomePath folder;
  const TQnAccess access = Resolve(ASender, VDirectory, arMkdir, folder);
  if (access == TQnAccess::kDenied) return;
  const bool inside = access == TQnAccess::kGranted;
  if (inside && folder.folder->DirectoryExists(folder.relative)) {
    SendCodeReply(ASender, "550", StrFormat("%s: Directory exists.", Shown(VDirectory).c_str()));
  } else if (inside && !RoomForEntry(ASender)) {
    return;
  } else if (inside && folder.folder->CreateDir(folder.relative)) {
    if (const auto& usage = ASender.Context().StorageUsage()) usage->Add(0, 1);
    AddLogLine(StrFormat("User : %s make directory \"%s\"", Who(ASender).c_str(),
                         folder.local.c_str()));
  } else {
    SendCodeReply(ASender, "550",
                  StrFormat("%s: Can not make Directory.", Shown(VDirectory).c_str()));
  }
}

void TfmQNTFTPServer::QnFTPServerRemoveDirectory(TQnFTPServerThread& ASender,
                                                 std::string& VDirectory) {
  THomePath folder;
  const TQnAccess access = Resolve(ASender, VDirectory, arRmdir, folder);
  if (access == TQnAccess::kDenied) return;
  if (access != TQnAccess::kGranted || !folder.folder->DirectoryExists(folder.relative)) {
    SendCodeReply(ASender, "550",
                  StrFormat("%s: No such file or directory.", Shown(VDirectory).c_str()));
  } else if (folder.folder->RemoveDir(folder.relative)) {
    if (const auto& usage = ASender.Context().StorageUsage()) usage->Add(0, -1);
    AddLogLine(StrFormat("User : %s remove directory \"%s\"", Who(ASender).c_str(),
                         folder.local.c_str()));
  } else {
    SendCodeReply(ASender, "550",
                  StrFormat("%s: Can not Remove Directory", Shown(VDirectory).c_str()));
  }
}

void TfmQNTFTPServer::QnFTPServerDeleteFile(TQnFTPServerThread& ASender,
                                            const std::string& APathName) {
  // Always below the current folder, even for a name that starts with "/".
  THomePath file;
  const TQnAccess access = Resolve(ASender, ASender.CurrentDir() + "/" + APathName, arDelete, file);
  if (access == TQnAccess::kDenied) return;
  if (access != TQnAccess::kGranted || !file.folder->FileExists(file.relative)) {
    SendCodeReply(ASender, "550", StrFormat("File \"%s\" not found", Shown(APathName).c_str()));
  } else if (const int64_t size = file.folder->FileSize(file.relative);
             file.folder->DeleteFile(file.relative)) {
    if (const auto& usage = ASender.Context().StorageUsage()) {
      usage->Add(-std::max<int64_t>(0, size), -1);
    }
    AddLogLine(StrFormat("User : %s delete file \"%s\"", Who(ASender).c_str(),
                         file.local.c_str()));
  } else if (errno == EWOULDBLOCK) {
    SendCodeReply(ASender, "550", InUseText("delete", APathName));
  } else {
    SendCodeReply(ASender, "550", StrFormat("%s : Can not delete file.", Shown(APathName).c_str()));
  }
}

void TfmQNTFTPServer::QnFTPServerRenameFile(TQnFTPServerThread& ASender,
                                            const std::string& ARenameFromFile,
                                            const std::string& ARenameToFile) {
  if (HoldsLineBreak(ARenameToFile)) {
    SendCodeReply(ASender, "553", kNameNotAllowedText);
    return;
  }
  // Replies name the FTP path, the log the local one.
  const std::string source = PathBelow(ASender.CurrentDir(), ARenameFromFile);
  const std::string target = PathBelow(ASender.CurrentDir(), ARenameToFile);
  THomePath from;
  const TQnAccess from_access = Resolve(ASender, source, arRename, from);
  if (from_access == TQnAccess::kDenied) return;
  if (from_access != TQnAccess::kGranted || !from.folder->FileExists(from.relative)) {
    SendCodeReply(ASender, "550", StrFormat("File \"%s\" not found", Shown(source).c_str()));
    return;
  }
  THomePath to;
  const TQnAccess to_access = Resolve(ASender, target, arRename, to);
  if (to_access == TQnAccess::kDenied) return;
  // A rename never replaces a file, so the home's usage stays as it is.
  if (to_access == TQnAccess::kGranted && from.folder->RenameFile(from.relative, to.relative)) {
    AddLogLine(StrFormat("User : %s rename file : \"%s\" -> \"%s\"", Who(ASender).c_str(),
                         from.local.c_str(), to.local.c_str()));
  } else if (to_access == TQnAccess::kGranted && errno == EWOULDBLOCK) {
    SendCodeReply(ASender, "550", InUseText("rename", source));
  } else {
    SendCodeReply(ASender, "550", StrFormat("Can not rename file : %s", Shown(source).c_str()));
  }
}

void TfmQNTFTPServer::QnFTPServerGetFileTime(TQnFTPServerThread& ASender,
                                             const std::string& AFilename,
                                             std::optional<std::time_t>& VFileTime) {
  THomePath file;
  if (Resolve(ASender, AFilename, arList, file) != TQnAccess::kGranted) return;
  VFileTime = file.folder->FileTime(file.relative);
}

void TfmQNTFTPServer::QnFTPServerSetFileTime(TQnFTPServerThread& ASender,
                                             const std::string& AFilename, std::time_t AFileTime,
                                             bool& VDone) {
  THomePath file;
  if (Resolve(ASender, AFilename, arSettime, file) != TQnAccess::kGranted) return;
  VDone = file.folder->SetFileTime(file.relative, AFileTime);
  if (VDone) {
    AddLogLine(StrFormat("User : %s set modification time of \"%s\"", Who(ASender).c_str(),
                         file.local.c_str()));
  }
}

void TfmQNTFTPServer::QnFTPServerGetFileSize(TQnFTPServerThread& ASender,
                                             const std::string& AFilename, int64_t& VFileSize) {
  THomePath file;
  VFileSize = Resolve(ASender, AFilename, arList, file) == TQnAccess::kGranted
                  ? file.folder->FileSize(file.relative)
                  : -1;
}

void TfmQNTFTPServer::QnFTPServerTransferEnd(const TQnTransferRecord& ARecord) {
  const std::string local =
      LocalPath(ARecord.home_dir.empty() ? server_root_ : ARecord.home_dir, ARecord.file_name);
  if (ARecord.completed && !ARecord.sha256.empty()) {
    AddLogLine(StrFormat("User : %s Stored File \"%s\" %lld bytes, SHA-256 %s",
                         ARecord.user_name.c_str(), local.c_str(),
                         static_cast<long long>(ARecord.bytes), ARecord.sha256.c_str()));
  }
  if (transfer_log_) transfer_log_->Append(TransferLogLine(ARecord, local, Now()));
}
