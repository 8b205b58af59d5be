/*
 * Renders one TSessionsView as Prometheus text or as JSON and chooses between them by the
 * request's method and path. ServeMetricsRequest reads the process figures only for /metrics;
 * everything else comes from the view it is given, so an answer describes a single snapshot.
 * Metrics are gathered line by line in a TMetricsWriter, while the JSON is joined by hand with its
 * text values passed through JsonString. Nothing is kept between calls.
 */
#include "app/metrics_pages.h"

#include <cmath>
#include <ctime>

#include "platform/text.h"

namespace {

// The subscripts are those of totals.transfers and totals.bytes, so the order here decides which
// count gets which label.
const char* const kDirections[2] = {"download", "upload"};  // tdSend, tdReceive
// The second subscript of totals.transfers: 0 failed, 1 completed.
const char* const kOutcomes[2] = {"failed", "completed"};

// Builds the text in call order. A Family call must come directly before the values of that name,
// because the format keeps a family's samples together under its help and type lines. Labels are
// written as given: a quote, backslash or line feed inside a label value would have to be escaped
// by the caller.
class TMetricsWriter {
 public:
  // Starts the family `name` with its help and type lines.
  void Family(const char* name, const char* type, const char* help) {
    text_ += StrFormat("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
  }
  void Value(const char* name, const std::string& labels, double value) {
    text_ += name;
    if (!labels.empty()) text_ += "{" + labels + "}";
    // Whole numbers without a fraction, so that counters read as counts.
    if (std::floor(value) == value && std::fabs(value) < 1e15) {
      // The 1e15 bound keeps the cast well inside long long and below 2^53, up to which a double
      // holds whole numbers exactly. 3.0 is written as 3.
      text_ += StrFormat(" %lld\n", static_cast<long long>(value));
    } else {
      // Fractions come here (0.25 becomes 0.250000), as do NaN and infinities, which fail the test
      // above.
      text_ += StrFormat(" %.6f\n", value);
    }
  }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

std::string IsoTime(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm utc{};
  // Fills the local tm, where gmtime would share one static result between threads.
  gmtime_r(&seconds, &utc);
  char buffer[32];
  std::strftime(buffer, sizeof(buffer), "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buffer;
}

// The length of the UTF-8 sequence at `text[i]`, or 0 when it is not one.
size_t Utf8Length(const std::string& text, size_t i) {
  // Plain char may be signed; 0xC3 would then read as negative and miss every range below.
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  // Below 0xC2 lie continuation bytes and the leads 0xC0 and 0xC1, which could only begin overlong
  // forms; from 0xF5 up the code point would pass U+10FFFF. 0xE2, for example, announces 3 bytes.
  size_t length = lead < 0xC2 ? 0 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF5 ? 4 : 0;
  // Must precede the reads below: a sequence cut off by the end of the text counts as invalid.
  if (length == 0 || i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  // No overlong forms or surrogates.
  if (lead == 0xE0 && byte(i + 1) < 0xA0) return 0;
  if (lead == 0xED && byte(i + 1) >= 0xA0) return 0;
  if (lead == 0xF0 && byte(i + 1) < 0x90) return 0;
  // 0xF4 0x90 would begin U+110000, just past the last code point.
  if (lead == 0xF4 && byte(i + 1) >= 0x90) return 0;
  return length;
}

}  // namespace

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      out += StrFormat("\\u%04x", c);
    } else if (c >= 0x80) {
      const size_t length = Utf8Length(text, i);
      if (length == 0) {
        out += "\\ufffd";
        // One byte only, so that a valid character right after a bad lead is kept.
        ++i;
        continue;
      }
      out.append(text, i, length);
      i += length;
      continue;
    } else {
      out += static_cast<char>(c);
    }
    // Reached only by the single-byte branches; the multi-byte ones have moved i themselves.
    ++i;
  }
  return out + "\"";
}

std::string MetricsText(const TSessionsView& view, const TProcessFigures& process) {
  const TQnServerSnapshot& totals = view.totals;
  TMetricsWriter out;
  out.Family("qntftpd_sessions", "gauge", "Sessions connected now.");
  out.Value("qntftpd_sessions", "", static_cast<double>(view.rows.size()));
  out.Family("qntftpd_sessions_total", "counter", "Sessions begun since the start.");
  out.Value("qntftpd_sessions_total", "", static_cast<double>(totals.sessions_total));
  out.Family("qntftpd_transfers_running", "gauge", "File transfers running now.");
  out.Value("qntftpd_transfers_running", "", view.transfers);
  out.Family("qntftpd_logins_total", "counter", "Log-ins by outcome.");
  out.Value("qntftpd_logins_total", "outcome=\"succeeded\"",
            static_cast<double>(totals.logins_succeeded));
  out.Value("qntftpd_logins_total", "outcome=\"failed\"", static_cast<double>(totals.logins_failed));
  out.Family("qntftpd_transfers_total", "counter", "Finished file transfers by direction and outcome.");
  // All four combinations are written even at zero, so each series exists from the first scrape.
  for (int direction = 0; direction < 2; ++direction) {
    for (int outcome = 0; outcome < 2; ++outcome) {
      out.Value("qntftpd_transfers_total",
                StrFormat("direction=\"%s\",outcome=\"%s\"", kDirections[direction],
                          kOutcomes[outcome]),
                static_cast<double>(totals.transfers[direction][outcome]));
    }
  }
  out.Family("qntftpd_transferred_bytes_total", "counter",
             "Bytes of finished file transfers by direction.");
  for (int direction = 0; direction < 2; ++direction) {
    out.Value("qntftpd_transferred_bytes_total",
              StrFormat("direction=\"%s\"", kDirections[direction]),
              static_cast<double>(totals.bytes[direction]));
  }
  out.Family("qntftpd_data_connection_failures_total", "counter",
             "Failed data connections by cause.");
  // The loop number serves both as enum value and as array index, so the causes must be numbered
  // from 0 without gaps.
  for (int cause = 0; cause < kDataFailureCauseCount; ++cause) {
    out.Value("qntftpd_data_connection_failures_total",
              StrFormat("cause=\"%s\"", DataFailureName(static_cast<TQnDataFailureCause>(cause))),
              static_cast<double>(totals.data_failures[cause]));
  }
  out.Family("qntftpd_tls_handshakes_total", "counter",
             "TLS handshakes of control and data connections by outcome.");
  // Subscript 1 counts successes and 0 failures.
  out.Value("qntftpd_tls_handshakes_total", "outcome=\"succeeded\"",
            static_cast<double>(totals.tls_handshakes[1]));
  out.Value("qntftpd_tls_handshakes_total", "outcome=\"failed\"",
            static_cast<double>(totals.tls_handshakes[0]));
  out.Family("qntftpd_bans", "gauge", "Client bans in force now, by failed log-ins and the operator.");
  out.Value("qntftpd_bans", "", static_cast<double>(totals.bans.size()));
  out.Family("qntftpd_bans_total", "counter", "Client bans imposed since the start.");
  out.Value("qntftpd_bans_total", "", static_cast<double>(totals.bans_total));
  out.Family("process_cpu_seconds_total", "counter", "User and system CPU time in seconds.");
  out.Value("process_cpu_seconds_total", "", process.cpu_seconds);
  out.Family("process_resident_memory_bytes", "gauge", "Resident memory in bytes.");
  out.Value("process_resident_memory_bytes", "", static_cast<double>(process.resident_bytes));
  out.Family("process_virtual_memory_bytes", "gauge", "Virtual memory in bytes.");
  out.Value("process_virtual_memory_bytes", "", static_cast<double>(process.virtual_bytes));
  out.Family("process_open_fds", "gauge", "Open file descriptors.");
  out.Value("process_open_fds", "", static_cast<double>(process.open_descriptors));
  out.Family("process_max_fds", "gauge", "The limit of open file descriptors.");
  out.Value("process_max_fds", "", static_cast<double>(process.max_descriptors));
  out.Family("process_start_time_seconds", "gauge", "Start time since 1970 in seconds.");
  // Without the floor a fractional start such as 1700000000.37 would be written with six decimals.
  out.Value("process_start_time_seconds", "", std::floor(process.start_time_seconds));
  out.Family("process_threads", "gauge", "Threads of the process.");
  out.Value("process_threads", "", static_cast<double>(process.threads));
  return out.Text();
}

std::string SessionsJson(const TSessionsView& view) {
  std::string out = "{\"taken\":" + JsonString(IsoTime(view.taken)) + ",\"sessions\":[";
  bool first = true;
  for (const TSessionRow& row : view.rows) {
    if (!first) out += ',';
    first = false;
    out += StrFormat("{\"id\":%llu,\"user\":", static_cast<unsigned long long>(row.id));
    // The null is bare, without quotes, which keeps it apart from a user whose name is the text
    // "null".
    out += row.user.empty() ? "null" : JsonString(row.user);
    out += ",\"client_address\":" + JsonString(row.client_address);
    out += ",\"connected\":" + JsonString(IsoTime(row.connected));
    out += ",\"state\":" + JsonString(SessionStateText(row.state));
    out += ",\"file\":" + JsonString(row.file);
    // The casts match the format whatever the width of the fields; rates are rounded to one
    // decimal.
    out += StrFormat(",\"bytes\":%lld,\"size\":%lld,\"current_rate\":%.1f,\"average_rate\":%.1f",
                     static_cast<long long>(row.bytes), static_cast<long long>(row.size),
                     row.current_rate, row.average_rate);
    out += StrFormat(",\"control_tls\":%s,\"data_tls\":%s}", row.control_tls ? "true" : "false",
                     row.data_tls ? "true" : "false");
  }
  return out + "]}\n";
}

// Both arguments are compared exactly, so "/metrics/" is not "/metrics".
TMetricsResponse ServeMetricsRequest(const std::string& method, const std::string& path,
                                     const TSessionsView& view) {
  TMetricsResponse response;
  if (method == "GET" && path == "/metrics") {
    response.status = 200;
    response.content_type = "text/plain; version=0.0.4; charset=utf-8";
    response.body = MetricsText(view, ReadProcessFigures());
  } else if (method == "GET" && path == "/sessions") {
    response.status = 200;
    response.content_type = "application/json";
    response.body = SessionsJson(view);
  } else {
    // The status stays at the 404 a TMetricsResponse starts with.
    response.body = "Not found\n";
  }
  return response;
}
