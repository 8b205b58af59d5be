#ifndef QNT_APP_METRICS_PAGES_H_
#define QNT_APP_METRICS_PAGES_H_

#include <string>

#include "app/metrics_listener.h"
#include "app/session_monitor.h"
#include "platform/process_figures.h"

// The metrics in the Prometheus text format (version 0.0.4): sessions now
// and begun, log-ins by outcome, transfers by direction and outcome, bytes
// by direction, data-connection failures by cause, TLS handshakes by
// outcome, and the process's own figures.
std::string MetricsText(const TSessionsView& view, const TProcessFigures& process);

// The sessions of `view` as JSON: {"taken": ..., "sessions": [{...}, ...]},
// one object per row with the fields of TSessionRow (times in ISO 8601 UTC,
// rates in bytes per second, "user" null before log-in).
std::string SessionsJson(const TSessionsView& view);

// The metrics listener's one routine: GET /metrics and GET /sessions from the
// latest view; every other request, other methods included, 404.
TMetricsResponse ServeMetricsRequest(const std::string& method, const std::string& path,
                                     const TSessionsView& view);

// `text` as a JSON string, quotes included: control characters escaped, and
// bytes that are not UTF-8 (a client's name may hold any) as U+FFFD.
std::string JsonString(const std::string& text);

#endif  // QNT_APP_METRICS_PAGES_H_
