/*
 * Checks the parsing of PROXY protocol headers, v1 text and v2 binary, first on bare strings and
 * then on a live socket. Table rows go straight to ParseProxyV1 or ParseProxyV2, picked by the
 * row's v2 flag, and are compared with the expected client address or the exact error text. Later
 * tests send headers through a LoopbackPair and read them from the accepted end, where following
 * bytes, silence and a close matter too.
 */
#include "net/proxy_header.h"

#include <gtest/gtest.h>

#include <string>

#include "net/proxy_protocol.h"
#include "stack/stack.h"
#include "tests/net/loopback.h"

namespace {

using namespace std::string_literals;

// The length is passed because the fifth byte is NUL: built from the bare literal, the string
// would stop after four bytes.
const std::string kSignature("\r\n\r\n\0\r\nQUIT\n", 12);

// A v2 header: version and command, family and transport, then `block`.
std::string V2(char command, char family, const std::string& block) {
  // The block length goes in as two bytes, high byte first: the 12-byte IPv4 block gives 0x00
  // 0x0c. It is taken from the block itself, so a row that needs a wrong length must alter the
  // finished string.
  return kSignature + command + family + static_cast<char>(block.size() >> 8) +
         static_cast<char>(block.size() & 0xff) + block;
}

const std::string kV4Block = "\xc0\x00\x02\x01"s "\xc6\x33\x64\x02"s "\xc7\x38\x00\x15"s;

TEST(ProxyHeaderTest, ReadsTheClientOfEveryGoodHeader) {
  TQnStackUser stack;
  struct Case { std::string bytes; bool v2; bool has_address; const char* ip; int port; };
  const Case kCases[] = {
      {"PROXY TCP4 192.0.2.1 198.51.100.2 51000 21\r\n", false, true, "192.0.2.1", 51000},
      {"PROXY TCP6 2001:DB8::1 2001:db8::2 65535 21\r\n", false, true, "2001:db8::1", 65535},
      {"PROXY TCP6 ::ffff:192.0.2.9 ::ffff:192.0.2.1 1 21\r\n", false, true, "192.0.2.9", 1},
      {"PROXY UNKNOWN\r\n", false, false, "", 0},
      {"PROXY UNKNOWN ffff:: ffff:: 1 2\r\n", false, false, "", 0},
      {V2('\x21', '\x11', kV4Block), true, true, "192.0.2.1", 51000},
      // TLVs after the addresses are skipped.
      {V2('\x21', '\x11', kV4Block + "\x04\x00\x01x"s), true, true, "192.0.2.1", 51000},
      {V2('\x21', '\x21', "\x20\x01\x0d\xb8"s + std::string(11, '\0') + "\x07"s +
                              std::string(16, '\x01') + "\x00\x50\x00\x15"s),
       true, true, "2001:db8::7", 80},
      {V2('\x20', '\x00', ""), true, false, "", 0},          // LOCAL: a health check
      {V2('\x21', '\x31', std::string(216, 'u')), true, false, "", 0},  // a local socket
  };
  for (const Case& c : kCases) {
    const TQnProxyHeader header = c.v2 ? ParseProxyV2(c.bytes) : ParseProxyV1(c.bytes);
    EXPECT_EQ(header.has_address, c.has_address) << c.bytes;
    EXPECT_EQ(header.source_ip, c.ip) << c.bytes;
    EXPECT_EQ(header.source_port, c.port) << c.bytes;
  }
}

// The exact message is compared, so a row also fixes which check refuses it. The v1 line padded
// with 70 spaces is 114 bytes long, above the protocol's limit of 107. In the row with an extra
// "x" the length field still says 12 while 13 bytes follow.
TEST(ProxyHeaderTest, RefusesWhatIsNoGoodHeader) {
  TQnStackUser stack;
  struct Case { std::string bytes; bool v2; const char* why; };
  const Case kCases[] = {
      {"USER alice\r\n", false, "no PROXY header"},
      {"PROXY TCP4 192.0.2.1 198.51.100.2 51000 21\n", false, "no PROXY header"},  // LF only
      {"PROXY TCP4 192.0.2.1 198.51.100.2 51000\r\n", false,
       "bad v1 header 'PROXY TCP4 192.0.2.1 198.51.100.2 51000'"},
      {"PROXY TCP4  192.0.2.1 198.51.100.2 51000 21\r\n", false,
       "bad v1 header 'PROXY TCP4  192.0.2.1 198.51.100.2 51000 21'"},
      {"PROXY UDP4 192.0.2.1 198.51.100.2 51000 21\r\n", false,
       "bad v1 header 'PROXY UDP4 192.0.2.1 198.51.100.2 51000 21'"},
      {"PROXY TCP4 192.0.2.300 198.51.100.2 51000 21\r\n", false, "bad v1 address '192.0.2.300'"},
      {"PROXY TCP4 2001:db8::1 198.51.100.2 51000 21\r\n", false, "bad v1 address '2001:db8::1'"},
      {"PROXY TCP6 192.0.2.1 2001:db8::2 51000 21\r\n", false, "bad v1 address '192.0.2.1'"},
      {"PROXY TCP4 192.0.2.1 198.51.100.2 65536 21\r\n", false, "bad v1 port '65536'"},
      {"PROXY TCP4 192.0.2.1 198.51.100.2 051 21\r\n", false, "bad v1 port '051'"},
      {"PROXY TCP4 192.0.2.1 198.51.100.2 51000 -1\r\n", false, "bad v1 port '-1'"},
      {"PROXY TCP4 192.0.2.1 198.51.100.2 51000 21" + std::string(70, ' ') + "\r\n", false,
       "no PROXY header"},  // longer than any header
      {V2('\x11', '\x11', kV4Block), true, "bad v2 version or command 0x11"},
      {V2('\x22', '\x11', kV4Block), true, "bad v2 version or command 0x22"},
      {V2('\x21', '\x12', kV4Block), true, "bad v2 transport 0x12"},  // UDP
      {V2('\x21', '\x11', kV4Block.substr(0, 11)), true, "bad v2 length"},
      {V2('\x21', '\x11', kV4Block) + "x", true, "bad v2 length"},
      {"\r\n\r\n\0\r\nQUIX\n"s + "\x21\x11\x00\x0c"s + kV4Block, true, "no PROXY header"},
  };
  for (const Case& c : kCases) {
    try {
      c.v2 ? ParseProxyV2(c.bytes) : ParseProxyV1(c.bytes);
      // Reached only if the parser returned; it records a failure without throwing, so the handler
      // below does not see it.
      ADD_FAILURE() << "taken: " << c.bytes;
    } catch (const EQnProxyHeaderError& error) {
      EXPECT_STREQ(error.what(), c.why) << c.bytes;
    }
  }
}

// The bytes after the header are the client's (its commands, its TLS handshake):
// reading the header must leave every one of them.
TEST(ReadProxyHeaderTest, TakesTheHeaderAndNotOneByteMore) {
  const std::string kAfter = "\x16\x03\x01 the client's first bytes";
  for (const std::string& header :
       {"PROXY TCP4 192.0.2.1 198.51.100.2 51000 21\r\n"s, V2('\x21', '\x11', kV4Block)}) {
    LoopbackPair pair;
    // Sent in one piece, so the client's bytes can already be waiting when the header is read, and
    // a read past its end would swallow them.
    pair.PeerSend(header + kAfter);
    TQnSocketHandle& socket = *pair.Handler().SocketBinding();
    const TQnProxyProtocol protocol(TQnNetworkList::Parse("127.0.0.0/8"), 5000);
    ASSERT_TRUE(protocol.FromBalancer(socket.RemoteIP()));
    protocol.TakeHeader(socket);
    EXPECT_EQ(socket.RemoteIP(), "192.0.2.1");
    EXPECT_EQ(socket.RemotePort(), 51000);
    std::string after(kAfter.size(), '\0');
    pair.Connection().ReadBytes(after.data(), static_cast<int>(after.size()));
    EXPECT_EQ(after, kAfter);
  }
}

// A partial header on an open connection must run out of time, while the same bytes followed by a
// close get their own message. The SSH line must be refused for its content, not reported as a
// timeout.
TEST(ReadProxyHeaderTest, ASilentOrClosingPeerEndsTheWait) {
  struct Case { std::string sent; bool close; const char* why; };
  const Case kCases[] = {
      {"PROXY TCP4 192.0.2.1", false, "no complete PROXY header in time"},
      {"", false, "no complete PROXY header in time"},
      {"PROXY TCP4 192.0.2.1", true, "closed before a complete PROXY header"},
      {"SSH-2.0-OpenSSH_9.2\r\n", false, "no PROXY header"},
  };
  for (const Case& c : kCases) {
    LoopbackPair pair;
    if (!c.sent.empty()) pair.PeerSend(c.sent);
    if (c.close) pair.PeerClose();
    try {
      ReadProxyHeader(*pair.Handler().SocketBinding(), 200);
      ADD_FAILURE() << c.sent;
    } catch (const EQnProxyHeaderError& error) {
      EXPECT_STREQ(error.what(), c.why) << c.sent;
    }
  }
}

TEST(ProxyHeaderLineTest, KnowsBothVersionsAsALineReaderSeesThem) {
  EXPECT_TRUE(IsProxyHeaderLine("PROXY TCP4 192.0.2.1 198.51.100.2 51000 21"));
  // Split at its line feeds, the signature gives two empty lines and then a single NUL, which
  // needs the counted constructor.
  EXPECT_TRUE(IsProxyHeaderLine(std::string(1, '\0')));  // the v2 signature's third line
  EXPECT_FALSE(IsProxyHeaderLine("PROXYX"));
  EXPECT_FALSE(IsProxyHeaderLine("USER alice"));
}

}  // namespace
