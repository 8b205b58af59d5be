/*
 * Checks how the stack turns text into addresses and ports and back: dotted text to four bytes or
 * a 32-bit value, host names to addresses, and service names to ports. Most tests call
 * TQnStackPosix directly with fixed input. LookupCountingStack replaces the look-up with a
 * recorded, fixed answer, so that ResolveToAddress shows when it asks for a name. IsDottedAddress
 * is strict about ranges while TextToAddress is not, so a caller that needs a valid address has to
 * ask the former.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/exceptions.h"
#include "stack/stack_posix.h"
#include "stack/stack_wrapper.h"

namespace {

TEST(IsDottedAddressTest, AcceptsFourNumbersFromZeroTo255Only) {
  struct Case {
    const char* text;
    bool dotted;
  };
  const Case kCases[] = {
      {"10.0.0.1", true},   {"0.0.0.0", true},    {"255.255.255.255", true},
      {"127.0.0.1", true},  {"256.1.1.1", false}, {"1.2.3.256", false},
      {"1.2.3", false},     {"1.2.3.4.5", false}, {"a.b.c.d", false},
      {"1..2.3", false},    {"", false},          {"-1.2.3.4", false},
      {"1.2.3.", false},    {"host.example", false},
  };
  TQnStackPosix stack;
  for (const Case& c : kCases) EXPECT_EQ(stack.IsDottedAddress(c.text), c.dotted) << c.text;
}

TEST(TextToAddressTest, StoresTheFourPartsInOrderAndIgnoresAFifth) {
  struct Case {
    const char* text;
    TQnAddressBytes bytes;
  };
  const Case kCases[] = {
      {"192.168.1.2", {192, 168, 1, 2}},
      {"1.2.3.4.5", {1, 2, 3, 4}},
      {"0.0.0.0", {0, 0, 0, 0}},
      {"256.1.1.1", {0, 1, 1, 1}},  // the low 8 bits of each part
  };
  TQnStackPosix stack;
  for (const Case& c : kCases) {
    // Filled with 9 so that a part left unwritten shows up, above all in the all-zero case.
    TQnAddressBytes bytes{9, 9, 9, 9};
    stack.TextToAddress(c.text, bytes);
    EXPECT_EQ(bytes, c.bytes) << c.text;
  }
}

TEST(TextToAddressTest, RaisesTheIntegerConversionErrorForAPartThatIsNoNumber) {
  TQnStackPosix stack;
  TQnAddressBytes bytes{};
  try {
    stack.TextToAddress("10.x.0.1", bytes);
    ADD_FAILURE() << "no error raised";
  } catch (const EConvertError& error) {
    EXPECT_STREQ(error.what(), "'x' is not a valid integer value");
  }
  TQnSocket socket = stack.NewSocket(kSocketTypeStream, kProtocolDefault);
  // Bind and connect do not look names up: even "localhost" must be resolved by the caller first.
  // Connect also refuses an empty address.
  EXPECT_THROW(stack.SocketBind(socket, kAddressFamilyInet, "localhost", 0), EConvertError);
  EXPECT_THROW(stack.SocketConnect(socket, kAddressFamilyInet, "", 21), EConvertError);
  stack.SocketClose(socket);
}

TEST(TextToAddressValueTest, HoldsTheBytesInNetworkOrder) {
  TQnStackPosix stack;
  uint32_t value = stack.TextToAddressValue("192.168.1.2");
  unsigned char bytes[4];
  std::memcpy(bytes, &value, sizeof bytes);
  EXPECT_EQ(bytes[0], 192);
  EXPECT_EQ(bytes[3], 2);
  // In host order the first part is the highest byte: 192, 168, 1, 2 are C0, A8, 01, 02.
  EXPECT_EQ(stack.NetToHost32(value), 0xC0A80102u);
  EXPECT_EQ(stack.HostToNet16(0x1234), stack.NetToHost16(0x1234));
  EXPECT_EQ(stack.NetToHost16(stack.HostToNet16(21)), 21);
}

TEST(AddressToTextTest, JoinsTheBytesAsUnsignedNumbers) {
  TQnStackPosix stack;
  EXPECT_EQ(stack.AddressToText({192, 168, 1, 254}), "192.168.1.254");
  EXPECT_EQ(stack.AddressToText({0, 0, 0, 0}), "0.0.0.0");
}

// Records the names that reach the look-up.
class LookupCountingStack : public TQnStackWrapper {
 public:
  std::vector<std::string> looked_up;
  std::string HostToAddress(const std::string& name) override {
    looked_up.push_back(name);
    return "192.0.2.7";
  }
};

TEST(ResolveToAddressTest, LooksUpOnlyWhatIsNeitherLocalhostNorDotted) {
  LookupCountingStack stack;
  for (const char* host : {"localhost", "LocalHost", "LOCALHOST"})
    EXPECT_EQ(stack.ResolveToAddress(host), "127.0.0.1") << host;
  EXPECT_EQ(stack.ResolveToAddress("10.1.2.3"), "10.1.2.3");
  EXPECT_EQ(stack.ResolveToAddress("::1"), "::1");
  // IPv6 text is passed through as it stands, without being lowercased.
  EXPECT_EQ(stack.ResolveToAddress("FE80::1"), "FE80::1");
  EXPECT_TRUE(stack.looked_up.empty());

  EXPECT_EQ(stack.ResolveToAddress("ftp.example"), "192.0.2.7");
  // Three parts are no dotted address, so this text is looked up like a name.
  EXPECT_EQ(stack.ResolveToAddress("1.2.3"), "192.0.2.7");
  EXPECT_EQ(stack.looked_up, (std::vector<std::string>{"ftp.example", "1.2.3"}));
}

TEST(HostToAddressTest, ResolvesTheLocalHostsFileEntry) {
  // /etc/hosts answers without a name server.
  TQnStackPosix stack;
  EXPECT_EQ(stack.HostToAddress("localhost"), "127.0.0.1");
}

TEST(ServiceToPortTest, ReadsANumberWhenTheNameIsNoService) {
  TQnStackPosix stack;
  // The name look-up finds nothing here, and the text is then read as a decimal port.
  EXPECT_EQ(stack.ServiceToPort("2121"), 2121);
  try {
    stack.ServiceToPort("no-such-service");
    ADD_FAILURE() << "no error raised";
  } catch (const EQnInvalidServiceName& error) {
    EXPECT_STREQ(error.what(), "no-such-service is not a valid service.");
  }
}

}  // namespace
