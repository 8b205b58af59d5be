/*
 * Serves HTTP through a libmicrohttpd daemon and leaves the content of each answer to the handler
 * the owner passes in. The constructor turns the address into native form, starts the daemon with
 * Answer as its callback and handler_ as that callback's argument, then asks which port was bound.
 * TDaemon ties the daemon's life to the listener's.
 */
#include "app/metrics_listener.h"

#include <microhttpd.h>

#include <cerrno>
#include <cstring>

#include "platform/exceptions.h"
#include "platform/text.h"
#include "stack/native_address.h"

namespace {

// Few and short: the listener serves a scraper and an operator, and a client
// that connects and says nothing must not hold it.
constexpr unsigned kConnectionLimit = 16;
constexpr unsigned kConnectionTimeoutSeconds = 10;

MHD_Result Answer(void* cls, MHD_Connection* connection, const char* url, const char* method,
                  const char*, const char*, size_t*, void**) {
  const auto& handler = *static_cast<const TMetricsHandler*>(cls);
  TMetricsResponse response;
  try {
    response = handler(method, url);
  } catch (const std::exception& error) {
    response.status = 500;
    response.body = std::string(error.what()) + "\n";
  }
  // The body is a local that dies on return, while the library may send later, hence the copy.
  MHD_Response* reply = MHD_create_response_from_buffer(
      response.body.size(), response.body.data(), MHD_RESPMEM_MUST_COPY);
  if (reply == nullptr) return MHD_NO;
  MHD_add_response_header(reply, "Content-Type", response.content_type.c_str());
  const MHD_Result queued = MHD_queue_response(connection, response.status, reply);
  // Drops this function's own reference; a queued response holds another until it is sent.
  MHD_destroy_response(reply);
  return queued;
}

}  // namespace

struct TMetricsListener::TDaemon {
  MHD_Daemon* daemon = nullptr;
  ~TDaemon() {
    if (daemon != nullptr) MHD_stop_daemon(daemon);
  }
};

TMetricsListener::TMetricsListener(const std::string& address, int port, TMetricsHandler handler)
    : handler_(std::move(handler)), daemon_(std::make_unique<TDaemon>()) {
  const std::string native = NativeSocketAddress(address, port);
  if (native.empty()) {
    throw TPlatformError("[Metrics] Address must be an IPv4 or IPv6 address: " + address);
  }
  // Only IPv6 text holds a colon, and the flag must match the family of the native address.
  const bool v6 = address.find(':') != std::string::npos;
  daemon_->daemon = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | (v6 ? MHD_USE_IPv6 : 0), 0, nullptr,
      nullptr, &Answer, &handler_, MHD_OPTION_SOCK_ADDR, native.data(),
      MHD_OPTION_CONNECTION_LIMIT, kConnectionLimit, MHD_OPTION_CONNECTION_TIMEOUT,
      kConnectionTimeoutSeconds, MHD_OPTION_LISTENING_ADDRESS_REUSE, 1, MHD_OPTION_END);
  if (daemon_->daemon == nullptr) {
    throw TPlatformError(StrFormat("[Metrics] cannot listen on %s port %d: %s", address.c_str(),
                                   port, std::strerror(errno)));
  }
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_->daemon, MHD_DAEMON_INFO_BIND_PORT);
  port_ = info != nullptr ? info->port : port;
}

// Members go in reverse order of declaration, so daemon_ stops before the handler_ it calls is
// destroyed.
TMetricsListener::~TMetricsListener() = default;
