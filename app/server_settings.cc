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
  settings.proxy_protocol = ini.ReadInteger("Server", "ProxyProtocol", 0) != 0;
  settings.proxy_from = ini.ReadString("Server", "ProxyFrom", "");
  settings.passive_port_min = ini.ReadInteger("Passive", "PortMin", 0);
  settings.passive_port_max = ini.ReadInteger("Passive", "PortMax", 0);
  settings.passive_address = ini.ReadString("Passive", "Address", "");
  settings.local_networks = ini.ReadString("Passive", "LocalNetworks", kDefaultLocalNetworks);
  settings.tls_certificate = ini.ReadString("TLS", "Certificate", "");
  settings.tls_private_key = ini.ReadString("TLS", "PrivateKey", "");
  settings.tls_require = ini.ReadInteger("TLS", "Require", 0) != 0;
  settings.tls_require_reuse = ini.ReadInteger("TLS", "RequireReuse", 0) != 0;
  settings.metrics_address = ini.ReadString("Metrics", "Address", settings.metrics_address);
  settings.metrics_port = ini.ReadInteger("Metrics", "Port", 0);
  settings.tls_implicit_port = ini.ReadInteger("TLS", "ImplicitPort", 0);
  return settings;
}

std::vector<TSettingValue> SettingValues(const TServerSettings& s) {
  const auto number = [](int value) { return std::to_string(value); };
  const auto flag = [](bool value) { return std::string(value ? "1" : "0"); };
  return {
      {"[Server] Root", s.root, false},
      {"[Server] SharedDownloads", flag(s.shared_downloads), true},
      {"[Server] Extensions", flag(s.extensions), false},
      {"[Server] IdleTimeout", number(s.idle_timeout), true},
      {"[Server] MaxLoginFailures", number(s.max_login_failures), true},
      {"[Server] Anonymous", flag(s.anonymous), true},
      {"[Server] DataTimeout", number(s.data_timeout), true},
      {"[Server] MaxConnections", number(s.max_connections), true},
      {"[Server] MaxConnectionsPerIP", number(s.max_connections_per_ip), true},
      {"[Server] TransferLog", s.transfer_log, false},
      {"[Server] ProxyProtocol", flag(s.proxy_protocol), false},
      {"[Server] ProxyFrom", s.proxy_from, false},
      {"[Passive] PortMin", number(s.passive_port_min), true},
      {"[Passive] PortMax", number(s.passive_port_max), true},
      {"[Passive] Address", s.passive_address, true},
      {"[Passive] LocalNetworks", s.local_networks, false},
      {"[TLS] Certificate", s.tls_certificate, true},
      {"[TLS] PrivateKey", s.tls_private_key, true},
      {"[TLS] Require", flag(s.tls_require), true},
      {"[TLS] RequireReuse", flag(s.tls_require_reuse), true},
      {"[Metrics] Address", s.metrics_address, false},
      {"[Metrics] Port", number(s.metrics_port), false},
      {"[TLS] ImplicitPort", number(s.tls_implicit_port), false},
  };
}
