/*
 * Translates between the INI file and TServerSettings in both directions. ReadServerSettings fills
 * the structure key by key, with a default for each key that is absent, and SettingValues turns a
 * filled structure back into labelled text. Nothing ties the two lists together, so a new setting
 * has to be added to both by hand. Neither function judges whether a value makes sense; that is
 * left to the code that uses it.
 */
#include "app/server_settings.h"

#include "platform/exceptions.h"
#include "platform/ini_file.h"
#include "platform/text.h"

// Problems with numbers do not stop the reading: each adds a line to `warnings` and the default is
// used. `warnings` may be null, and the default is then taken without a word.
TServerSettings ReadServerSettings(const TIniFile& ini, std::vector<std::string>* warnings) {
  // None of these keys is in the file as first described, so a value that is
  // not a number is said rather than silently read as the default (off).
  const auto number = [&ini, warnings](const char* section, const char* key, int fallback) {
    const std::string text = ini.ReadString(section, key, "");
    // A key that is absent and one with nothing after the "=" are treated alike: the default, with
    // no warning.
    if (text.empty()) return fallback;
    try {
      // Only the form is checked here, not the range: MaxRunning=0 or Timeout=-5 passes through as
      // it is, and TServerHooks refuses it later.
      return static_cast<int>(StrToInt(text));
    } catch (const EConvertError&) {
      if (warnings != nullptr) {
        warnings->push_back(StrFormat("%s: [%s] %s=%s is not a number; taken as its default, %d",
                                      ini.FileName().c_str(), section, key, text.c_str(),
                                      fallback));
      }
      return fallback;
    }
  };
  TServerSettings settings;
  settings.root = ini.ReadString("Server", "Root", "");
  // Flags are read as numbers, and every value but 0 means on: "1" and "2" both switch it on,
  // while "yes" is not a number, so it gives a warning and leaves the flag off.
  settings.shared_downloads = number("Server", "SharedDownloads", 0) != 0;
  settings.extensions = number("Server", "Extensions", 0) != 0;
  settings.idle_timeout = number("Server", "IdleTimeout", 0);
  settings.max_login_failures = number("Server", "MaxLoginFailures", 0);
  settings.login_timeout = number("Server", "LoginTimeout", 0);
  settings.anonymous = number("Server", "Anonymous", 0) != 0;
  settings.data_timeout = number("Server", "DataTimeout", 0);
  settings.max_connections = number("Server", "MaxConnections", 0);
  settings.max_connections_per_ip = number("Server", "MaxConnectionsPerIP", 0);
  settings.transfer_log = ini.ReadString("Server", "TransferLog", "");
  // Kept as a number, not reduced to a flag like its neighbours, so values above 1 stay distinct;
  // SettingValues writes it as a number as well.
  settings.atomic_uploads = number("Server", "AtomicUploads", 0);
  settings.upload_receipt = number("Server", "UploadReceipt", 0) != 0;
  settings.proxy_protocol = number("Server", "ProxyProtocol", 0) != 0;
  settings.proxy_from = ini.ReadString("Server", "ProxyFrom", "");
  settings.passive_port_min = number("Passive", "PortMin", 0);
  settings.passive_port_max = number("Passive", "PortMax", 0);
  settings.passive_address = ini.ReadString("Passive", "Address", "");
  // Unlike the other lists of this section, this one has a default that is not an empty literal,
  // so leaving the key out differs from having no networks.
  settings.local_networks = ini.ReadString("Passive", "LocalNetworks", kDefaultLocalNetworks);
  settings.map_ports = ini.ReadString("Passive", "MapPorts", "");
  settings.access_allow = ini.ReadString("Access", "Allow", "");
  settings.access_deny = ini.ReadString("Access", "Deny", "");
  settings.ban_failures = number("Ban", "Failures", 0);
  settings.ban_window = number("Ban", "Window", 0);
  settings.ban_duration = number("Ban", "Duration", 0);
  settings.ban_safe_list = ini.ReadString("Ban", "SafeList", "");
  settings.download_rate = number("Limits", "DownloadRate", 0);
  settings.upload_rate = number("Limits", "UploadRate", 0);
  settings.tls_certificate = ini.ReadString("TLS", "Certificate", "");
  settings.tls_private_key = ini.ReadString("TLS", "PrivateKey", "");
  settings.tls_require = number("TLS", "Require", 0) != 0;
  settings.tls_require_reuse = number("TLS", "RequireReuse", 0) != 0;
  // The default is the value the structure was created with, so it is defined in one place. This
  // works because nothing has assigned the field before this line.
  settings.metrics_address = ini.ReadString("Metrics", "Address", settings.metrics_address);
  settings.metrics_port = number("Metrics", "Port", 0);
  settings.hook_after_upload = ini.ReadString("Hooks", "AfterUpload", "");
  settings.hook_after_download = ini.ReadString("Hooks", "AfterDownload", "");
  settings.hook_after_delete = ini.ReadString("Hooks", "AfterDelete", "");
  settings.hook_after_rename = ini.ReadString("Hooks", "AfterRename", "");
  settings.hook_after_login = ini.ReadString("Hooks", "AfterLogin", "");
  // The hook limits default to working values instead of 0: 4, 1000 and 60 all lie within the
  // ranges TServerHooks accepts, so a file that names only a program is enough to run hooks.
  settings.hook_max_running = number("Hooks", "MaxRunning", 4);
  settings.hook_max_queued = number("Hooks", "MaxQueued", 1000);
  settings.hook_timeout = number("Hooks", "Timeout", 60);
  settings.tls_implicit_port = number("TLS", "ImplicitPort", 0);
  return settings;
}

// Lists the settings as they are in effect, not as the file spells them: a flag given as 5 appears
// as "1", and a number that could not be read appears as its default. The entries come in the
// fixed order below, whatever the order in the file, and settings left at their default are listed
// too.
std::vector<TSettingValue> SettingValues(const TServerSettings& s) {
  const auto number = [](int value) { return std::to_string(value); };
  // Both outcomes become a std::string, the type the text settings in this list already have.
  const auto flag = [](bool value) { return std::string(value ? "1" : "0"); };
  return {
      {"[Server] Root", s.root},
      {"[Server] SharedDownloads", flag(s.shared_downloads)},
      {"[Server] Extensions", flag(s.extensions)},
      {"[Server] IdleTimeout", number(s.idle_timeout)},
      {"[Server] MaxLoginFailures", number(s.max_login_failures)},
      {"[Server] LoginTimeout", number(s.login_timeout)},
      {"[Server] Anonymous", flag(s.anonymous)},
      {"[Server] DataTimeout", number(s.data_timeout)},
      {"[Server] MaxConnections", number(s.max_connections)},
      {"[Server] MaxConnectionsPerIP", number(s.max_connections_per_ip)},
      {"[Server] TransferLog", s.transfer_log},
      {"[Server] ProxyProtocol", flag(s.proxy_protocol)},
      {"[Server] ProxyFrom", s.proxy_from},
      {"[Server] AtomicUploads", number(s.atomic_uploads)},
      {"[Server] UploadReceipt", flag(s.upload_receipt)},
      {"[Passive] PortMin", number(s.passive_port_min)},
      {"[Passive] PortMax", number(s.passive_port_max)},
      {"[Passive] Address", s.passive_address},
      {"[Passive] LocalNetworks", s.local_networks},
      {"[Passive] MapPorts", s.map_ports},
      {"[Access] Allow", s.access_allow},
      {"[Access] Deny", s.access_deny},
      {"[Ban] Failures", number(s.ban_failures)},
      {"[Ban] Window", number(s.ban_window)},
      {"[Ban] Duration", number(s.ban_duration)},
      {"[Ban] SafeList", s.ban_safe_list},
      {"[Limits] DownloadRate", std::to_string(s.download_rate)},
      {"[Limits] UploadRate", std::to_string(s.upload_rate)},
      {"[TLS] Certificate", s.tls_certificate},
      {"[TLS] PrivateKey", s.tls_private_key},
      {"[TLS] Require", flag(s.tls_require)},
      {"[TLS] RequireReuse", flag(s.tls_require_reuse)},
      {"[TLS] ImplicitPort", number(s.tls_implicit_port)},
      {"[Metrics] Address", s.metrics_address},
      {"[Metrics] Port", number(s.metrics_port)},
      {"[Hooks] AfterUpload", s.hook_after_upload},
      {"[Hooks] AfterDownload", s.hook_after_download},
      {"[Hooks] AfterDelete", s.hook_after_delete},
      {"[Hooks] AfterRename", s.hook_after_rename},
      {"[Hooks] AfterLogin", s.hook_after_login},
      {"[Hooks] MaxRunning", number(s.hook_max_running)},
      {"[Hooks] MaxQueued", number(s.hook_max_queued)},
      {"[Hooks] Timeout", number(s.hook_timeout)},
  };
}
