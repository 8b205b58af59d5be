#include "app/server_settings.h"

#include "platform/ini_file.h"

TServerSettings ReadServerSettings(const TIniFile& ini) {
  TServerSettings settings;
  settings.root = ini.ReadString("Server", "Root", "");
  settings.shared_downloads = ini.ReadInteger("Server", "SharedDownloads", 0) != 0;
  settings.extensions = ini.ReadInteger("Server", "Extensions", 0) != 0;
  settings.idle_timeout = ini.ReadInteger("Server", "IdleTimeout", 0);
  settings.max_login_failures = ini.ReadInteger("Server", "MaxLoginFailures", 0);
  settings.anonymous = ini.ReadInteger("Server", "Anonymous", 0) != 0;
  settings.data_timeout = ini.ReadInteger("Server", "DataTimeout", 0);
  settings.max_connections = ini.ReadInteger("Server", "MaxConnections", 0);
  settings.max_connections_per_ip = ini.ReadInteger("Server", "MaxConnectionsPerIP", 0);
  settings.transfer_log = ini.ReadString("Server", "TransferLog", "");
  settings.atomic_uploads = ini.ReadInteger("Server", "AtomicUploads", 0);
  settings.upload_receipt = ini.ReadInteger("Server", "UploadReceipt", 0) != 0;
  settings.proxy_protocol = ini.ReadInteger("Server", "ProxyProtocol", 0) != 0;
  settings.proxy_from = ini.ReadString("Server", "ProxyFrom", "");
  settings.passive_port_min = ini.ReadInteger("Passive", "PortMin", 0);
  settings.passive_port_max = ini.ReadInteger("Passive", "PortMax", 0);
  settings.passive_address = ini.ReadString("Passive", "Address", "");
  settings.local_networks = ini.ReadString("Passive", "LocalNetworks", kDefaultLocalNetworks);
  settings.map_ports = ini.ReadString("Passive", "MapPorts", "");
  settings.tls_certificate = ini.ReadString("TLS", "Certificate", "");
  settings.tls_private_key = ini.ReadString("TLS", "PrivateKey", "");
  settings.tls_require = ini.ReadInteger("TLS", "Require", 0) != 0;
  settings.tls_require_reuse = ini.ReadInteger("TLS", "RequireReuse", 0) != 0;
  settings.metrics_address = ini.ReadString("Metrics", "Address", settings.metrics_address);
  settings.metrics_port = ini.ReadInteger("Metrics", "Port", 0);
  settings.hook_after_upload = ini.ReadString("Hooks", "AfterUpload", "");
  settings.hook_after_download = ini.ReadString("Hooks", "AfterDownload", "");
  settings.hook_after_delete = ini.ReadString("Hooks", "AfterDelete", "");
  settings.hook_after_rename = ini.ReadString("Hooks", "AfterRename", "");
  settings.hook_after_login = ini.ReadString("Hooks", "AfterLogin", "");
  settings.hook_max_running = ini.ReadInteger("Hooks", "MaxRunning", 4);
  settings.hook_max_queued = ini.ReadInteger("Hooks", "MaxQueued", 1000);
  settings.hook_timeout = ini.ReadInteger("Hooks", "Timeout", 60);
  settings.tls_implicit_port = ini.ReadInteger("TLS", "ImplicitPort", 0);
  return settings;
}

std::vector<TSettingValue> SettingValues(const TServerSettings& s) {
  const auto number = [](int value) { return std::to_string(value); };
  const auto flag = [](bool value) { return std::string(value ? "1" : "0"); };
  return {
      {"[Server] Root", s.root},
      {"[Server] SharedDownloads", flag(s.shared_downloads)},
      {"[Server] Extensions", flag(s.extensions)},
      {"[Server] IdleTimeout", number(s.idle_timeout)},
      {"[Server] MaxLoginFailures", number(s.max_login_failures)},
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
