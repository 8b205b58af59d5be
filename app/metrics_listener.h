#ifndef QNT_APP_METRICS_LISTENER_H_
#define QNT_APP_METRICS_LISTENER_H_

#include <functional>
#include <memory>
#include <string>

// What a request to the metrics listener gets back.
struct TMetricsResponse {
  int status = 404;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
};

// `method` and `path` of one request (the path without its query) to its
// response.
using TMetricsHandler =
    std::function<TMetricsResponse(const std::string& method, const std::string& path)>;

// The HTTP listener of [Metrics]: the one place that uses the HTTP library.
// It binds `address` and `port` (0: a free one), serves each request with the
// handler on its own thread, a few connections at a time and each within a
// few seconds, and stops when it is freed.
//
// Threads: made and freed on the owner's thread; the handler runs on the
// listener's thread, one request at a time.
class TMetricsListener {
 public:
  // Raises TPlatformError naming the address and port when it cannot listen
  // there.
  TMetricsListener(const std::string& address, int port, TMetricsHandler handler);
  // Stops listening and waits for a request being served.
  ~TMetricsListener();
  TMetricsListener(const TMetricsListener&) = delete;
  TMetricsListener& operator=(const TMetricsListener&) = delete;

  // The port listened on.
  int Port() const { return port_; }

 private:
  struct TDaemon;
  TMetricsHandler handler_;
  int port_ = 0;
  std::unique_ptr<TDaemon> daemon_;
};

#endif  // QNT_APP_METRICS_LISTENER_H_
