#ifndef QNT_SERVER_ADDRESS_FILTER_H_
#define QNT_SERVER_ADDRESS_FILTER_H_

#include <string>

// Which client addresses a TCP server serves at all. The server asks it about
// each accepted connection before it takes a session thread for it, so a
// refused client costs no thread: it gets the server's RefusedAddressReply
// and the close.
//
// Threads: the server's listener threads, and a session's thread for the
// client a balancer's PROXY header names, many at once.
class TQnAddressFilter {
 public:
  virtual ~TQnAddressFilter() = default;
  // Whether a connection from `address` (as the accept or the PROXY header
  // reports it) may be served. Raises nothing.
  virtual bool Admits(const std::string& address) = 0;
};

#endif  // QNT_SERVER_ADDRESS_FILTER_H_
