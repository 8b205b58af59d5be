#ifndef QNT_APP_SERVER_SETTINGS_H_
#define QNT_APP_SERVER_SETTINGS_H_

#include <cstdint>
#include <string>
#include <vector>

class TIniFile;

// [Passive] LocalNetworks when the key is missing: the private, link-local and
// loopback ranges, whose clients reach the server without a NAT between.
inline constexpr const char* kDefaultLocalNetworks =
    "10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, 127.0.0.0/8, "
    "fc00::/7, fe80::/10, ::1";

// The Config.ini keys beyond [HOST] IP and Port and [Server] DataPort: each is
// off or empty by default, so a file that sets none of them serves exactly as
// before. Read once at start-up, in one place, and handed to the server as
// plain values.
struct TServerSettings {
  // [Server]
  std::string root;              // Root: the folder clients see as "/" (empty: built-in)
  bool shared_downloads = false; // SharedDownloads: downloads of one file share its lock
  bool extensions = false;       // Extensions: FEAT, MDTM, MLSD, EPSV ... and IPv6
  int idle_timeout = 0;          // IdleTimeout: seconds without a command line (0: never)
  int max_login_failures = 0;    // MaxLoginFailures: failed PASS per session (0: no limit)
  int login_timeout = 0;         // LoginTimeout: seconds from greeting to log-in (0: none)
  int data_timeout = 0;          // DataTimeout: seconds a transfer may move nothing (0: never)
  int max_connections = 0;       // MaxConnections: sessions at once (0: no limit)
  int max_connections_per_ip = 0;  // MaxConnectionsPerIP: per client address (0: no limit)
  std::string transfer_log;      // TransferLog: the xferlog file (empty: none)
  bool anonymous = false;        // Anonymous: the anonymous names log in (read-only by default)
  int atomic_uploads = 0;        // AtomicUploads: 1 in place when complete, 2 keeps failed new ones
  bool proxy_protocol = false;   // ProxyProtocol: balancers put a PROXY header first
  std::string proxy_from;        // ProxyFrom: the balancers' networks (CIDR list)
  bool upload_receipt = false;   // UploadReceipt: SHA-256 of each upload in its 226 and the logs
  // [Passive]
  int passive_port_min = 0;      // PortMin, PortMax: both 0 for any dynamic port
  int passive_port_max = 0;
  std::string passive_address;   // Address: the IPv4 address (or host name) told in 227 replies
  std::string local_networks = kDefaultLocalNetworks;  // LocalNetworks: told the local address
  std::string map_ports;         // MapPorts: upnp or natpmp forwards the ports (empty: none)
  // [Access]
  std::string access_allow;      // Allow: CIDR list; set, only those connect
  std::string access_deny;       // Deny: CIDR list that never connects (wins over Allow)
  // [Ban]
  int ban_failures = 0;          // Failures: failed log-ins within Window that ban (0: no bans)
  int ban_window = 0;            // Window: seconds
  int ban_duration = 0;          // Duration: seconds of the first ban (doubling on repeat)
  std::string ban_safe_list;     // SafeList: CIDR list never banned
  // [Limits]
  int64_t download_rate = 0;     // DownloadRate, UploadRate: KiB/s for the whole server (0: none)
  int64_t upload_rate = 0;
  // [TLS]
  std::string tls_certificate;   // Certificate, PrivateKey: PEM files
  std::string tls_private_key;
  bool tls_require = false;      // Require: no log-in or data connection without TLS
  bool tls_require_reuse = false;  // RequireReuse: data connections resume the control session
  // [Metrics]
  std::string metrics_address = "127.0.0.1";  // Address: where /metrics and /sessions listen
  int metrics_port = 0;          // Port: 0 for no metrics listener
  int tls_implicit_port = 0;     // ImplicitPort: a listener where TLS starts at connect (0: none)
  // [Hooks]: the program run after each kind of event (empty: none), and how
  // many run and wait at once and for how long one may run.
  std::string hook_after_upload;    // AfterUpload
  std::string hook_after_download;  // AfterDownload
  std::string hook_after_delete;    // AfterDelete
  std::string hook_after_rename;    // AfterRename
  std::string hook_after_login;     // AfterLogin
  int hook_max_running = 4;         // MaxRunning
  int hook_max_queued = 1000;       // MaxQueued
  int hook_timeout = 60;            // Timeout, in seconds
};

// The settings of `ini`; a missing key or a value that is not a number gives
// the default. Flags are on for any non-zero number. Each value that is not a
// number adds a line to `warnings` (when given) naming the file, section, key,
// value and the default taken.
TServerSettings ReadServerSettings(const TIniFile& ini,
                                   std::vector<std::string>* warnings = nullptr);

// One setting as the log shows it: "[Server] IdleTimeout" and its value as
// text.
struct TSettingValue {
  const char* name;
  std::string value;
};
// Every setting of `settings`, in file order.
std::vector<TSettingValue> SettingValues(const TServerSettings& settings);

#endif  // QNT_APP_SERVER_SETTINGS_H_
