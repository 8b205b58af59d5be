/*
 * Checks how a list of networks is parsed from text and how addresses are looked up in it. The
 * tests share no state: they parse their own text, then query the list or expect the parse to
 * raise.
 */
#include "stack/network_list.h"

#include <gtest/gtest.h>

#include "platform/exceptions.h"

namespace {

TEST(NetworkListTest, MatchesAddressesByPrefix) {
  // Commas, blanks and tabs all separate items, empty items are skipped, and an address without a
  // prefix stands for a single host.
  const TQnNetworkList list =
      TQnNetworkList::Parse("10.0.0.0/8, 172.16.0.0/12 192.168.1.7,,\tfe80::/10 127.0.0.0/8");
  struct Case { const char* address; bool inside; };
  // The /12 compares the top four bits of the second byte: 16 and 31 share 0001, while 32 starts
  // with 0010.
  const Case kCases[] = {
      {"10.255.1.2", true},
      {"11.0.0.1", false},
      {"172.31.255.255", true},  // the last address of a /12
      {"172.32.0.0", false},     // the first one past it
      {"192.168.1.7", true},     // a single host
      {"192.168.1.8", false},
      {"127.0.0.2", true},
      {"fe80::1", true},
      {"fe7f::1", false},
      {"::ffff:10.1.2.3", true},  // IPv4 written as IPv6
      {"", false},
      {"example.org", false},
  };
  for (const Case& c : kCases) EXPECT_EQ(list.Contains(c.address), c.inside) << c.address;
}

TEST(NetworkListTest, EmptyTextIsTheEmptyListAndZeroPrefixIsEverything) {
  EXPECT_TRUE(TQnNetworkList::Parse(" , ").Empty());
  EXPECT_FALSE(TQnNetworkList::Parse("").Contains("127.0.0.1"));
  const TQnNetworkList all = TQnNetworkList::Parse("0.0.0.0/0");
  EXPECT_TRUE(all.Contains("203.0.113.9"));
  EXPECT_FALSE(all.Contains("::1"));  // families do not mix
}

TEST(NetworkListTest, RefusesWhatIsNoNetwork) {
  const char* kBad[] = {"10.0.0.0/33", "10.1.0.0/8", "10.0.0.0/", "10.0.0/8", "host.example",
                        "::/129",      "10.0.0.0/x", "10.0.0.0/8/8"};
  for (const char* text : kBad) {
    try {
      // The valid network in front shows that one bad item refuses the whole text and that the
      // message quotes just that item.
      TQnNetworkList::Parse(std::string("192.168.0.0/16, ") + text);
      ADD_FAILURE() << text;
    } catch (const EConvertError& error) {
      EXPECT_EQ(error.what(), "'" + std::string(text) + "' is not a network in CIDR form");
    }
  }
}

}  // namespace
