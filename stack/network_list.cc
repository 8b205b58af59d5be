/*
 * Parses address lists into fixed 16-byte networks and tests addresses against them. List entries,
 * tested addresses and client addresses go through the same ReadAddress, so IPv4-mapped IPv6 text
 * counts as IPv4 in all three. Parse admits only entries without host bits, and Contains compares
 * just the prefix bits within one family.
 */
#include "stack/network_list.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "platform/exceptions.h"

namespace {

// `text` as address bytes: false when it is neither dotted IPv4 nor IPv6. An
// IPv4-mapped IPv6 address comes back as the IPv4 one.
bool ReadAddress(const std::string& text, bool& ipv6, std::array<uint8_t, 16>& bytes) {
  bytes.fill(0);
  if (::inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) {
    ipv6 = false;
    return true;
  }
  if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return false;
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(bytes.data(), kMappedPrefix, sizeof kMappedPrefix) == 0) {
    std::memmove(bytes.data(), bytes.data() + 12, 4);
    std::memset(bytes.data() + 4, 0, 12);
    ipv6 = false;
    return true;
  }
  ipv6 = true;
  return true;
}

// Whether the first `prefix` bits of `a` and `b` agree.
bool SamePrefix(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b, int prefix) {
  const int whole = prefix / 8;
  if (std::memcmp(a.data(), b.data(), static_cast<size_t>(whole)) != 0) return false;
  const int rest = prefix % 8;
  // Returning here also keeps a full IPv6 match (prefix 128, whole 16) from reading a[16].
  if (rest == 0) return true;
  const uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

[[noreturn]] void RaiseNotANetwork(const std::string& entry) {
  throw EConvertError("'" + entry + "' is not a network in CIDR form");
}

}  // namespace

TQnNetworkList TQnNetworkList::Parse(std::string_view text) {
  TQnNetworkList list;
  size_t position = 0;
  while (position < text.size()) {
    const size_t start = text.find_first_not_of(", \t", position);
    if (start == std::string_view::npos) break;
    size_t end = text.find_first_of(", \t", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string entry(text.substr(start, end - start));
    position = end;

    TNetwork network;
    const size_t slash = entry.find('/');
    if (!ReadAddress(entry.substr(0, slash), network.ipv6, network.bytes)) RaiseNotANetwork(entry);
    // A mapped entry is IPv4 by now, so its prefix may be at most 32.
    const int bits = network.ipv6 ? 128 : 32;
    network.prefix = bits;
    if (slash != std::string::npos) {
      const std::string length = entry.substr(slash + 1);
      // At most three digits and no sign, so std::stoi can neither throw nor overflow.
      if (length.empty() || length.size() > 3 ||
          length.find_first_not_of("0123456789") != std::string::npos) {
        RaiseNotANetwork(entry);
      }
      network.prefix = std::stoi(length);
      if (network.prefix > bits) RaiseNotANetwork(entry);
    }
    std::array<uint8_t, 16> base{};
    std::memcpy(base.data(), network.bytes.data(), static_cast<size_t>(network.prefix / 8));
    if (network.prefix % 8 != 0) {
      const int last = network.prefix / 8;
      base[last] = network.bytes[last] & static_cast<uint8_t>(0xff << (8 - network.prefix % 8));
    }
    if (base != network.bytes) RaiseNotANetwork(entry);
    list.networks_.push_back(network);
  }
  return list;
}

bool TQnNetworkList::Contains(std::string_view address) const {
  bool ipv6 = false;
  std::array<uint8_t, 16> bytes{};
  if (!ReadAddress(std::string(address), ipv6, bytes)) return false;
  for (const TNetwork& network : networks_) {
    if (network.ipv6 == ipv6 && SamePrefix(network.bytes, bytes, network.prefix)) return true;
  }
  return false;
}

// Reduces an address to dotted IPv4 or to the /64 network of an IPv6 address: 2001:db8:1:2:3:4:5:6
// gives 2001:db8:1:2::/64. Text that is no address comes back unchanged.
std::string TQnNetworkList::ClientOf(std::string_view address) {
  bool ipv6 = false;
  std::array<uint8_t, 16> bytes{};
  if (!ReadAddress(std::string(address), ipv6, bytes)) return std::string(address);
  if (!ipv6) {
    // Written here rather than by inet_ntop, which formats through sprintf:
    // about 3 KiB of stack at every log-in, left resident on the stack of
    // every idle session.
    std::string text = std::to_string(bytes[0]);
    for (size_t i = 1; i < 4; ++i) text += '.' + std::to_string(bytes[i]);
    return text;
  }
  char text[INET6_ADDRSTRLEN];
  std::memset(bytes.data() + 8, 0, 8);
  if (::inet_ntop(AF_INET6, bytes.data(), text, sizeof text) == nullptr) {
    return std::string(address);
  }
  return std::string(text) + "/64";
}
