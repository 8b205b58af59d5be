#ifndef QNT_NET_PROXY_PROTOCOL_H_
#define QNT_NET_PROXY_PROTOCOL_H_

#include <string>
#include <utility>

#include "stack/network_list.h"

class TQnSocketHandle;

// The PROXY protocol as a server takes it: connections from the balancers'
// networks start with a header that names the client, and that address is the
// connection's remote end from then on; connections from anywhere else are
// taken as they are.
//
// Threads: read-only once made; any thread may use it, each on a socket it owns.
class TQnProxyProtocol {
 public:
  // `balancers`: the networks whose connections carry a header; `header_wait_ms`:
  // how long a header may take to arrive, in all.
  TQnProxyProtocol(TQnNetworkList balancers, int header_wait_ms)
      : balancers_(std::move(balancers)), header_wait_ms_(header_wait_ms) {}

  // Whether a connection from `address` must start with a header.
  bool FromBalancer(const std::string& address) const { return balancers_.Contains(address); }
  int HeaderWaitTime() const { return header_wait_ms_; }

  // Reads the header at the start of `socket` (a connection just accepted from a
  // balancer) and, when it names the client, makes that the socket's
  // RemoteIP and RemotePort. Raises EQnProxyHeaderError (see ReadProxyHeader).
  void TakeHeader(TQnSocketHandle& socket) const;

 private:
  const TQnNetworkList balancers_;
  const int header_wait_ms_;
};

#endif  // QNT_NET_PROXY_PROTOCOL_H_
