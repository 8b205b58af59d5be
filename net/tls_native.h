#ifndef QNT_NET_TLS_NATIVE_H_
#define QNT_NET_TLS_NATIVE_H_

// The TLS library's side of TQnTLSContext and TQnIOHandlerTLS. Included by
// their two source files only: nothing else in the program sees the library.

#include <openssl/ssl.h>

#include <string>

#include "net/tls_context.h"

struct TQnTLSContext::Native {
  SSL_CTX* context = nullptr;  // owned
};

// The library's queued error texts, joined by "; " (and the queue emptied),
// or `fallback` when there are none.
std::string TakeTLSErrorText(const char* fallback);

// The index under which the SSL object of a control connection carries its
// session token (a const std::string*, see TQnIOHandlerTLS). That of a data
// connection carries none: its sessions get no token and no ticket.
int TLSSessionTokenIndex();

#endif  // QNT_NET_TLS_NATIVE_H_
