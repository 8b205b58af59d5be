/*
 * Takes a PROXY header off the start of a socket's stream and turns it into the client's address
 * and port. ReadProxyHeader receives the first twelve bytes, which tell the binary version from
 * the text one, collects exactly the rest of that header and hands the whole to ParseProxyV2 or
 * ParseProxyV1. Both parsers check the complete header themselves and do not rely on what the
 * reader has tested. A header that is rejected leaves through Refuse as EQnProxyHeaderError, and
 * one deadline covers all the receives of a header.
 */
#include "net/proxy_header.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "net/socket_handle.h"
#include "platform/text.h"
#include "stack/stack.h"

namespace {

// The length is explicit because the signature contains a NUL, where a view made from the bare
// literal would end.
constexpr std::string_view kV2Signature("\r\n\r\n\0\r\nQUIT\n", 12);
constexpr std::string_view kV1Prefix = "PROXY ";
constexpr size_t kV2FixedLength = 16;

[[noreturn]] void Refuse(const std::string& why) { throw EQnProxyHeaderError(why); }

// A decimal port, 0 to 65535, without sign or leading zero.
int ReadPort(std::string_view text) {
  // Five digits at most keep std::stoi in range; "99999" passes here and fails the 65535 test
  // below.
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0') ||
      text.find_first_not_of("0123456789") != std::string_view::npos) {
    Refuse("bad v1 port '" + std::string(text) + "'");
  }
  const int port = std::stoi(std::string(text));
  if (port > 65535) Refuse("bad v1 port '" + std::string(text) + "'");
  return port;
}

std::string IPv4Text(const unsigned char* bytes) {
  return StrFormat("%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
}

// Sixteen bytes as the stack writes IPv6; an IPv4-mapped one as the IPv4
// address, as the stack reports such a peer.
std::string IPv6Text(const unsigned char* bytes) {
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::string_view(reinterpret_cast<const char*>(bytes), 12) ==
      std::string_view(reinterpret_cast<const char*>(kMapped), 12)) {
    return IPv4Text(bytes + 12);
  }
  std::string full;
  for (int i = 0; i < 16; i += 2) {
    // Groups carry no leading zeros: the bytes 0x0d 0xb8 become "db8".
    full += StrFormat(i == 0 ? "%x" : ":%x", (bytes[i] << 8) | bytes[i + 1]);
  }
  return TQnStack::IPv6Text(full);
}

// Receives exactly `count` more bytes into `buffer` before `deadline`.
void ReceiveExactly(TQnSocketHandle& socket, std::string& buffer, size_t count,
                    std::chrono::steady_clock::time_point deadline) {
  // The target includes what the buffer already holds, so successive calls extend one header.
  const size_t want = buffer.size() + count;
  while (buffer.size() < want) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    // Time left is cut to whole milliseconds, so a remainder under one counts as run out. It is
    // computed anew for each chunk, so a peer that sends slowly gains no extra time.
    if (left <= 0 || !socket.WaitReadable(static_cast<int>(left))) {
      Refuse("no complete PROXY header in time");
    }
    char chunk[kProxyV1MaxLength];
    // Asking for no more than is missing leaves the bytes after the header in the socket.
    const int wanted = static_cast<int>(std::min(want - buffer.size(), sizeof chunk));
    const int received = socket.ReceiveBytes(chunk, wanted, 0);
    if (received <= 0) Refuse("closed before a complete PROXY header");
    buffer.append(chunk, static_cast<size_t>(received));
  }
}

}  // namespace

TQnProxyHeader ParseProxyV1(std::string_view line) {
  if (line.substr(0, kV1Prefix.size()) != kV1Prefix || line.size() > kProxyV1MaxLength ||
      line.size() < 2 || line.substr(line.size() - 2) != "\r\n") {
    Refuse("no PROXY header");
  }
  std::vector<std::string_view> fields;
  std::string_view rest = line.substr(kV1Prefix.size(), line.size() - kV1Prefix.size() - 2);
  if (rest.substr(0, 7) == "UNKNOWN") return TQnProxyHeader{};  // the rest is to be ignored
  for (;;) {
    const size_t blank = rest.find(' ');
    // Two blanks in a row yield an empty field, which makes the count differ from five or fails a
    // later check.
    fields.push_back(rest.substr(0, blank));
    if (blank == std::string_view::npos) break;
    rest.remove_prefix(blank + 1);
  }
  if (fields.size() != 5 || (fields[0] != "TCP4" && fields[0] != "TCP6")) {
    Refuse("bad v1 header '" + std::string(line.substr(0, line.size() - 2)) + "'");
  }
  const bool ipv6 = fields[0] == "TCP6";
  TQnProxyHeader header;
  for (int i = 1; i <= 2; ++i) {
    const std::string address(fields[static_cast<size_t>(i)]);
    std::string text = ipv6 ? TQnStack::IPv6Text(address) : address;
    if (ipv6 ? text.empty() : !StackInstance()->IsDottedAddress(address)) {
      Refuse("bad v1 address '" + address + "'");
    }
    // An IPv4 client of a balancer's IPv6 socket, as the stack reports one.
    if (ipv6 && SameText(text.substr(0, 7), "::ffff:") &&
        StackInstance()->IsDottedAddress(text.substr(7))) {
      text = text.substr(7);
    }
    // The destination address is validated like the source but not kept.
    if (i == 1) header.source_ip = text;
  }
  header.source_port = ReadPort(fields[3]);
  // Called for its check alone; the destination port is not kept.
  ReadPort(fields[4]);
  header.has_address = true;
  return header;
}

TQnProxyHeader ParseProxyV2(std::string_view bytes) {
  if (bytes.size() < kV2FixedLength || bytes.substr(0, kV2Signature.size()) != kV2Signature) {
    Refuse("no PROXY header");
  }
  const auto* raw = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned version = raw[12] >> 4;
  const unsigned command = raw[12] & 0x0f;
  // High byte first: 0x00 0x0c announces 12 bytes.
  const size_t length = static_cast<size_t>(raw[14] << 8 | raw[15]);
  if (version != 2 || command > 1) Refuse(StrFormat("bad v2 version or command 0x%02x", raw[12]));
  if (bytes.size() != kV2FixedLength + length) Refuse("bad v2 length");
  // LOCAL: the balancer speaks for itself.
  if (command == 0) return TQnProxyHeader{};
  const unsigned family = raw[13] >> 4;
  const unsigned transport = raw[13] & 0x0f;
  if (family != 1 && family != 2) return TQnProxyHeader{};  // unspecified or a local socket
  if (transport != 1) Refuse(StrFormat("bad v2 transport 0x%02x", raw[13]));
  // Two addresses and two ports: 4+4+2+2 = 12 or 16+16+2+2 = 36. A longer block is accepted and
  // what follows the ports is ignored.
  const size_t needed = family == 1 ? 12 : 36;
  if (length < needed) Refuse("bad v2 length");
  const unsigned char* block = raw + kV2FixedLength;
  TQnProxyHeader header;
  header.has_address = true;
  header.source_ip = family == 1 ? IPv4Text(block) : IPv6Text(block);
  // The source port comes after both addresses, at 2*4 or 2*16; the bytes 0xc7 0x38 give 51000.
  const size_t ports = family == 1 ? 8 : 32;
  header.source_port = block[ports] << 8 | block[ports + 1];
  return header;
}

TQnProxyHeader ReadProxyHeader(TQnSocketHandle& socket, int wait_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  std::string bytes;
  // Every header is longer than the v2 signature, so these never reach past it.
  ReceiveExactly(socket, bytes, kV2Signature.size(), deadline);
  if (bytes == kV2Signature) {
    ReceiveExactly(socket, bytes, kV2FixedLength - kV2Signature.size(), deadline);
    const size_t length = static_cast<size_t>(static_cast<unsigned char>(bytes[14]) << 8 |
                                              static_cast<unsigned char>(bytes[15]));
    // Tested before the block is received, since the field itself could announce up to 65535
    // bytes.
    if (length > kProxyV2MaxAddressLength) Refuse("bad v2 length");
    ReceiveExactly(socket, bytes, length, deadline);
    return ParseProxyV2(bytes);
  }
  // Refusing at twelve bytes spares a wait for a line end that other traffic may never send.
  if (bytes.compare(0, kV1Prefix.size(), kV1Prefix) != 0) Refuse("no PROXY header");
  // Byte by byte: the line's end is the header's.
  while (bytes.back() != '\n' && bytes.size() < kProxyV1MaxLength) {
    ReceiveExactly(socket, bytes, 1, deadline);
  }
  // A line that reached the limit without its line end is refused by the parser.
  return ParseProxyV1(bytes);
}

// The one-byte view needs its length: without it the literal would be empty and match empty lines.
bool IsProxyHeaderLine(std::string_view line) {
  return line.substr(0, kV1Prefix.size()) == kV1Prefix || line == std::string_view("\0", 1);
}
