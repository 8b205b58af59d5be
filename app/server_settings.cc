#include "app/server_settings.h"

#include "platform/ini_file.h"

TServerSettings ReadServerSettings(const TIniFile& ini) {
  TServerSettings settings;
  settings.root = ini.ReadString("Server", "Root", "");
  settings.shared_downloads = ini.ReadInteger("Server", "SharedDownloads", 0) != 0;
  settings.extensions = ini.ReadInteger("Server", "Extensions", 0) != 0;
  settings.idle_timeout = ini.ReadInteger("Server", "IdleTimeout", 0);
  settings.max_login_failures = ini.ReadInteger("Server", "MaxLoginFailures", 0);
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
