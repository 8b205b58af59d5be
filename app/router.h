#ifndef QNT_APP_ROUTER_H_
#define QNT_APP_ROUTER_H_

#include <memory>
#include <string>

#include "platform/exceptions.h"

// A router that is absent, does not answer or refuses; the message says which
// step failed and why, in the router's words where it gave any.
QN_DECLARE_ERROR(ERouterError, EQnException);

// The router in front of this host, spoken to by one port-mapping protocol.
// Each implementation is the one file that includes its library.
//
// Threads: one thread at a time (the port mapping's own thread, then the one
// that stops it). Every call blocks on the network, for a few seconds at most
// when the router stays silent.
class TRouter {
 public:
  virtual ~TRouter() = default;

  // The protocol's name for messages: "UPnP" or "NAT-PMP".
  virtual const char* Protocol() const = 0;
  // Finds the router (again) and returns its external IPv4 address in dotted
  // form. Raises ERouterError when there is no router, it does not answer, or
  // it knows no external address.
  virtual std::string Connect() = 0;
  // Forwards TCP `port` on the router's outside to the same port of this host
  // for `lifetime` seconds (at least 1); returns the lifetime granted (0: until
  // removed). A router that offers only another outside port counts as a
  // refusal. Raises ERouterError. After a successful Connect.
  virtual int AddMapping(int port, int lifetime) = 0;
  // Removes the forwarding of TCP `port`. Raises ERouterError.
  virtual void DeleteMapping(int port) = 0;
};

// UPnP-IGD (libminiupnpc): the ports are forwarded to `local_address`, or, when
// it is empty, to this host's address toward the router.
std::unique_ptr<TRouter> NewUpnpRouter(std::string local_address);
// NAT-PMP (libnatpmp), asked of the default gateway; it forwards to the
// address the requests come from.
std::unique_ptr<TRouter> NewNatpmpRouter();

#endif  // QNT_APP_ROUTER_H_
