#ifndef QNT_STACK_NETWORK_LIST_H_
#define QNT_STACK_NETWORK_LIST_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A list of networks in CIDR form ("10.0.0.0/8, 192.168.1.7, fe80::/10"), as
// the settings that name client or balancer networks write them: entries
// separated by commas or blanks, an address without "/" being one host.
// IPv4 and IPv6 entries may be mixed; an address matches only entries of its
// own family, except that an IPv4 address written as IPv6 ("::ffff:10.1.2.3")
// counts as the IPv4 one.
//
// Threads: a plain value, read-only once made, so any thread may ask it.
class TQnNetworkList {
 public:
  // The empty list: no address is in it.
  TQnNetworkList() = default;

  // The networks of `text`. Raises EConvertError "'%s' is not a network in
  // CIDR form" naming the first entry that is no address, has a prefix length
  // beyond its family's bits, or host bits set beyond the prefix
  // ("10.1.0.0/8"; such an entry usually means a mistyped network).
  static TQnNetworkList Parse(std::string_view text);

  // Whether `address` (dotted IPv4 or IPv6 text) lies in one of the networks;
  // false for text that is no address.
  bool Contains(std::string_view address) const;
  bool Empty() const { return networks_.empty(); }

 private:
  struct TNetwork {
    bool ipv6 = false;
    std::array<uint8_t, 16> bytes{};  // the first 4 for IPv4
    int prefix = 0;
  };
  std::vector<TNetwork> networks_;
};

#endif  // QNT_STACK_NETWORK_LIST_H_
