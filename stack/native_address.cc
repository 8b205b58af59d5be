/*
 * Fills a zeroed sockaddr_in or sockaddr_in6 through inet_pton, IPv4 tried first, and copies its
 * raw bytes into a string whose length tells the two families apart.
 */
#include "stack/native_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

std::string NativeSocketAddress(std::string_view address, int port) {
  // inet_pton would read a text with a NUL byte only up to that byte.
  if (address.find('\0') != std::string_view::npos || port < 0 || port > 65535) return {};
  const std::string text(address);
  sockaddr_in v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    // The port is stored in network order: 80 becomes the bytes 0x00 0x50.
    v4.sin_port = htons(static_cast<uint16_t>(port));
    return std::string(reinterpret_cast<const char*>(&v4), sizeof(v4));
  }
  sockaddr_in6 v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<uint16_t>(port));
    return std::string(reinterpret_cast<const char*>(&v6), sizeof(v6));
  }
  return {};
}
