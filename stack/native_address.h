#ifndef QNT_STACK_NATIVE_ADDRESS_H_
#define QNT_STACK_NATIVE_ADDRESS_H_

#include <string>
#include <string_view>

// The system's own form of an address and port, for a library that binds its
// sockets itself (the metrics listener's): the bytes of a sockaddr_in, or of
// a sockaddr_in6 for an IPv6 address. Empty when `address` is neither an IPv4
// nor an IPv6 address in numeric form.
std::string NativeSocketAddress(std::string_view address, int port);

#endif  // QNT_STACK_NATIVE_ADDRESS_H_
