/*
 * Asks a running server for its sessions over HTTP and prints them as a text table. PrintSessions
 * reads the listener's address and port from the configuration on disk, fetches the JSON with
 * HttpGet and passes it to SessionsTable. Failures found on the way go to standard error and give
 * exit status 1.
 */
#include "app/console/who.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "app/console/http_get.h"
#include "app/server_settings.h"
#include "platform/file_system.h"
#include "platform/ini_file.h"
#include "platform/text.h"

namespace {

std::string Bytes(double bytes) {
  static const char* const kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  int unit = 0;
  while (bytes >= 1000 && unit < 4) {
    bytes /= 1000;
    ++unit;
  }
  return unit == 0 ? StrFormat("%.0f B", bytes) : StrFormat("%.1f %s", bytes, kUnits[unit]);
}

}  // namespace

// The column widths are minimums, so a longer value pushes its row to the right and is not cut.
// Bad JSON, a missing key or a value of the wrong type raises an exception.
std::string SessionsTable(const std::string& json) {
  const nlohmann::json document = nlohmann::json::parse(json);
  std::string table = StrFormat("%-6s %-16s %-15s %-20s %-11s %-22s %-21s %-11s %-11s %s\n", "ID",
                                "USER", "ADDRESS", "CONNECTED", "STATE", "FILE", "BYTES/SIZE",
                                "RATE", "AVERAGE", "TLS");
  for (const nlohmann::json& row : document.at("sessions")) {
    const std::string state = row.at("state").get<std::string>();
    const bool idle = state == "idle";
    const int64_t size = row.at("size").get<int64_t>();
    // A negative size leaves out the total: 1500000 bytes give "1.5 MB / 3.0 MB" with a size of
    // 3000000, but "1.5 MB" with -1.
    const std::string progress =
        idle ? "" : Bytes(row.at("bytes").get<double>()) + (size >= 0 ? " / " + Bytes(size) : "");
    // The temporary strings behind the c_str() pointers live until this whole statement ends, so
    // StrFormat can still read them.
    table += StrFormat(
        "%-6llu %-16s %-15s %-20s %-11s %-22s %-21s %-11s %-11s %s/%s\n",
        row.at("id").get<unsigned long long>(),
        row.at("user").is_null() ? "not logged in" : row.at("user").get<std::string>().c_str(),
        row.at("client_address").get<std::string>().c_str(),
        row.at("connected").get<std::string>().c_str(), state.c_str(),
        row.at("file").get<std::string>().c_str(), progress.c_str(),
        idle ? "" : (Bytes(row.at("current_rate").get<double>()) + "/s").c_str(),
        idle ? "" : (Bytes(row.at("average_rate").get<double>()) + "/s").c_str(),
        row.at("control_tls").get<bool>() ? "tls" : "plain",
        row.at("data_tls").get<bool>() ? "tls" : "plain");
  }
  return table;
}

int PrintSessions(const std::string& working_dir) {
  const std::string file_name = working_dir + "/Config/Config.ini";
  if (!FileExists(file_name)) {
    std::fprintf(stderr, "qntftpd: no configuration here (%s)\n", file_name.c_str());
    return 1;
  }
  const TServerSettings settings = ReadServerSettings(TIniFile(file_name));
  if (settings.metrics_port == 0) {
    std::fprintf(stderr,
                 "qntftpd: the metrics listener is off. Turn it on in %s with\n"
                 "  [Metrics]\n  Address=127.0.0.1\n  Port=9121\n"
                 "and restart the server; then qntftpd --who shows its sessions.\n",
                 file_name.c_str());
    return 1;
  }
  const std::string host = settings.metrics_address.find(':') != std::string::npos
                               ? "[" + settings.metrics_address + "]"
                               : settings.metrics_address;
  const std::string url = StrFormat("http://%s:%d/sessions", host.c_str(), settings.metrics_port);
  std::string body;
  std::string error;
  if (!HttpGet(url, 10, body, error)) {
    std::fprintf(stderr, "qntftpd: no server answered at %s: %s\n", url.c_str(), error.c_str());
    return 1;
  }
  try {
    // The table is built whole before the first write, so a document that fails halfway leaves no
    // partial table on standard output.
    const std::string table = SessionsTable(body);
    std::fwrite(table.data(), 1, table.size(), stdout);
  } catch (const std::exception& mistake) {
    std::fprintf(stderr, "qntftpd: %s did not answer with sessions: %s\n", url.c_str(),
                 mistake.what());
    return 1;
  }
  return 0;
}
