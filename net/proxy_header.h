#ifndef QNT_NET_PROXY_HEADER_H_
#define QNT_NET_PROXY_HEADER_H_

#include <string>
#include <string_view>

#include "platform/exceptions.h"

class TQnSocketHandle;

// A PROXY protocol header that is missing, broken or too slow; the message says
// which ("no PROXY header", "bad v1 address '300.1.1.1'", ...).
QN_DECLARE_ERROR(EQnProxyHeaderError, EQnException);

// What a PROXY protocol header (version 1, text, or version 2, binary) says of
// the connection it starts: the client's address and port as the balancer saw
// them. A header without an address (v1 UNKNOWN, v2 LOCAL or a family other
// than TCP over IPv4 or IPv6: a balancer's own health check, say) leaves the
// connection's own ends as they are.
struct TQnProxyHeader {
  bool has_address = false;
  std::string source_ip;  // dotted IPv4, or IPv6 as the stack writes it
  int source_port = 0;
};

// The longest v1 header, CR LF included, and the most address bytes a v2
// header may announce: anything longer is no header of a balancer.
inline constexpr size_t kProxyV1MaxLength = 107;
inline constexpr size_t kProxyV2MaxAddressLength = 512;

// The whole v1 header `line` ("PROXY TCP4 192.0.2.1 198.51.100.2 51000 21\r\n").
// Raises EQnProxyHeaderError when it is not one. Uses the stack instance (a
// network component holds it).
TQnProxyHeader ParseProxyV1(std::string_view line);
// The whole v2 header `bytes` (the 16 fixed bytes and the address block the
// length field announces). Raises EQnProxyHeaderError when it is not one.
TQnProxyHeader ParseProxyV2(std::string_view bytes);

// Reads one header, of either version, from the start of `socket`'s stream,
// never a byte beyond it (what follows is the client's: its commands or its TLS
// handshake), within `wait_ms` in all. Raises EQnProxyHeaderError when the
// stream does not start with a valid header, the peer closes first or the time
// runs out. The thread that owns the socket.
TQnProxyHeader ReadProxyHeader(TQnSocketHandle& socket, int wait_ms);

// Whether a command line is the start of a PROXY header as a line reader sees
// it: a v1 header, or the v2 signature's line that holds only a NUL byte (it
// follows two empty lines and precedes "QUIT").
bool IsProxyHeaderLine(std::string_view line);

#endif  // QNT_NET_PROXY_HEADER_H_
