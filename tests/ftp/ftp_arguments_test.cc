/*
 * Runs tables of FTP command arguments through the parsing functions, one row at a time. The
 * parsers that can refuse return a bool and fill reference parameters, which the tests preset to
 * values such as -7 or "unchanged", so that a refused row can show whether they were written to.
 * The two functions that cut text away return the remaining string and are compared directly. No
 * server is involved.
 */
#include "ftp/ftp_arguments.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// The last two parts are the high and low byte of the port: 19,137 gives 19 * 256 + 137 = 5001,
// and 4,1 gives 1025. The first four are joined with dots.
TEST(PortArgumentTest, AcceptsSixPartsWithPortBytes) {
  struct Case {
    const char* argument;
    bool ok;
    const char* host;
    int port;
  };
  // Ports 1 and 65535 are the ends of the accepted range. Signs, blanks and hex prefixes are
  // refused, as is a part above 255.
  const Case kCases[] = {
      {"10,0,0,5,4,1", true, "10.0.0.5", 1025},
      {"192,168,1,9,19,137", true, "192.168.1.9", 5001},
      {"127,0,0,1,255,255", true, "127.0.0.1", 65535},
      {"127,0,0,1,0,1", true, "127.0.0.1", 1},
      {"a,b,c,d,1,1", true, "a.b.c.d", 257},  // the host is compared, not parsed
      {"127,0,0,1,0,0", false, "", 0},
      {"10,0,0,5,4", false, "", 0},
      {"10,0,0,5,4,1,1", false, "", 0},
      {"10,0,0,5,256,1", false, "", 0},
      {"10,0,0,5,1,-1", false, "", 0},
      {"10,0,0,5,x,1", false, "", 0},
      {"10,0,0,5, 4,1", false, "", 0},
      {"10,0,0,5,0x4,1", false, "", 0},
      {"10,0,0,5,99999999999999999999,1", false, "", 0},
      {"", false, "", 0},
  };
  for (const Case& c : kCases) {
    std::string host = "unchanged";
    int port = -7;
    EXPECT_EQ(ParsePortArgument(c.argument, host, port), c.ok) << c.argument;
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.argument;
      EXPECT_EQ(port, c.port) << c.argument;
    } else {
      // Both outputs stay as they were even when the first four parts were good, as in
      // 10,0,0,5,256,1, so a host never comes back without its port.
      EXPECT_EQ(host, "unchanged") << c.argument;
      EXPECT_EQ(port, -7) << c.argument;
    }
  }
}

// The bounds are those of int32_t while the result is an int64_t: 2147483648 would fit the result
// and is refused by the range, whereas the row of nines overflows int64_t itself.
TEST(DecimalArgumentTest, AcceptsOnlyDecimalNumbersInRange) {
  struct Case {
    const char* text;
    bool ok;
    int64_t value;
  };
  const Case kCases[] = {
      {"0", true, 0},
      {"+12", true, 12},
      {"-2147483648", true, INT32_MIN},
      {"2147483647", true, INT32_MAX},
      {"2147483648", false, 0},
      {"-2147483649", false, 0},
      {"99999999999999999999999", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"$10", false, 0},
      {"1e3", false, 0},
  };
  for (const Case& c : kCases) {
    int64_t value = 42;
    EXPECT_EQ(ParseDecimalArgument(c.text, INT32_MIN, INT32_MAX, value), c.ok) << c.text;
    EXPECT_EQ(value, c.ok ? c.value : 42) << c.text;
  }
}

// The replies of EPRT are the command tests'; this table holds the framing
// corners, a delimiter that is also a digit among them.
TEST(ExtendedPortArgumentTest, TakesThreeFieldsBetweenFourDelimiters) {
  struct Case {
    const char* argument;
    bool ok;
    int protocol;
    const char* address;
    int port;
  };
  const Case kCases[] = {
      {"|1|127.0.0.1|6000|", true, 1, "127.0.0.1", 6000},
      {"!2!::1!65535!", true, 2, "::1", 65535},
      {"~00002~a~1~", true, 2, "a", 1},
      {"8186.0.0.1860888", false, 0, "", 0},  // "8" in what would be the port
      {"8186.0.0.18608", true, 1, "6.0.0.1", 60},
      {"|1|a|b|6000|", false, 0, "", 0},
      {"|123456|a|6000|", false, 0, "", 0},
      {"|1|a|6000||", false, 0, "", 0},
      {"|1|a|-1|", false, 0, "", 0},
      {"|||", false, 0, "", 0},
      {"|", false, 0, "", 0},
      {"", false, 0, "", 0},
      {"\x7f" "1\x7f" "a\x7f" "6000\x7f", false, 0, "", 0},  // DEL is no delimiter
  };
  for (const Case& c : kCases) {
    int protocol = -1;
    std::string address = "unchanged";
    int port = -1;
    EXPECT_EQ(ParseExtendedPortArgument(c.argument, protocol, address, port), c.ok) << c.argument;
    EXPECT_EQ(protocol, c.ok ? c.protocol : -1) << c.argument;
    EXPECT_EQ(address, c.ok ? c.address : "unchanged") << c.argument;
    EXPECT_EQ(port, c.ok ? c.port : -1) << c.argument;
  }
}

// Options go word by word from the front, with the blanks after them, until a word has no dash. A
// lone dash counts as an option, and a leading blank ends the search at once.
TEST(ListOptionsTest, LeadingWordsWithADashGo) {
  struct Case {
    const char* argument;
    const char* want;
  };
  const Case kCases[] = {
      {"", ""},           {"-a", ""},          {"-la", ""},          {"-l -a", ""},
      {"-la /pub", "/pub"}, {"-a  sub dir", "sub dir"}, {"pub -la", "pub -la"},
      {"/pub", "/pub"},   {"- x", "x"},        {" -a", " -a"},
  };
  for (const Case& c : kCases) EXPECT_EQ(WithoutListOptions(c.argument), c.want) << c.argument;
}

}  // namespace

namespace {

TEST(TelnetCommandsTest, AreDroppedInFrontOfTheCommandWordOnly) {
  struct Case {
    std::string line;
    std::string want;
  };
  // The literals break after the escapes because A and b are hex digits and would be read as part
  // of the escape.
  const Case kCases[] = {
      {"\xFF\xF4\xFF\xF2" "ABOR", "ABOR"},   // IAC IP, IAC DM (DM in the stream)
      {"\xFF\xF4\xF2" "ABOR", "ABOR"},       // IAC IP, DM whose IAC went out of band
      {"\xFF\xF4\xFF" "ABOR", "ABOR"},       // IAC IP and a lone IAC
      {"\xFF\xFB\x01" "NOOP", "NOOP"},       // IAC WILL ECHO: three bytes
      {"\xFF\xFF" "NOOP", "NOOP"},
      {"\xFF\xF4", ""},
      {"\xFF", ""},
      {"\xFF\xFD", ""},                      // cut short: nothing past the end
      {"ABOR", "ABOR"},
      {"RETR a\xFF\xF4" "b", "RETR a\xFF\xF4" "b"},  // a name keeps its bytes
      {"", ""},
  };
  for (const Case& c : kCases) EXPECT_EQ(WithoutTelnetCommands(c.line), c.want);
}

TEST(ChecksumArgumentTest, SplitsTheNameFromItsOffsets) {
  struct Case {
    const char* argument;
    bool ok;
    const char* name;
    int64_t start;
    int64_t end;
  };
  // Without quotes the offsets are taken from the right: a.bin 1 2 3 yields 3 as the end, 2 as the
  // start and a.bin 1 as the name. An end of -1 means none was given. A quoted name ends at its
  // closing quote, with a doubled quote inside standing for one, and what follows must be offsets,
  // so x is an error there.
  const Case kCases[] = {
      {"a.bin", true, "a.bin", 0, -1},
      {"a.bin 100", true, "a.bin", 0, 100},  // one offset is the end
      {"a.bin 10 100", true, "a.bin", 10, 100},
      {"a.bin, 10, 100", true, "a.bin", 10, 100},
      {"a.bin,10,100", true, "a.bin", 10, 100},
      {"a.bin 5 5", true, "a.bin", 5, 5},
      {"my file.txt", true, "my file.txt", 0, -1},
      {"report 2024", true, "report", 0, 2024},  // such a name must be quoted
      {"\"report 2024\"", true, "report 2024", 0, -1},
      {"\"report 2024\" 1 2", true, "report 2024", 1, 2},
      {"\"say \"\"hi\"\"\",3", true, "say \"hi\"", 0, 3},
      {"1 2 3", true, "1", 2, 3},     // at most two offsets
      {"7", true, "7", 0, -1},        // a name is left before the offsets
      {"a.bin 1 2 3", true, "a.bin 1", 2, 3},
      {"a.bin -1", true, "a.bin -1", 0, -1},  // no sign: part of the name
      {"a.bin 100 10", false, "", 0, 0},
      {"\"a.bin\" x", false, "", 0, 0},
      {"\"a.bin\" 1 2 3", false, "", 0, 0},
      {"\"a.bin\"1", false, "", 0, 0},
      {"\"a.bin", false, "", 0, 0},
      {"\"\"", false, "", 0, 0},
      {"", false, "", 0, 0},
      {"a.bin 99999999999999999999", true, "a.bin 99999999999999999999", 0, -1},
  };
  for (const Case& c : kCases) {
    std::string name = "unchanged";
    int64_t start = -7;
    int64_t end = -7;
    EXPECT_EQ(ParseChecksumArgument(c.argument, name, start, end), c.ok) << c.argument;
    if (c.ok) {
      EXPECT_EQ(name, c.name) << c.argument;
      EXPECT_EQ(start, c.start) << c.argument;
      EXPECT_EQ(end, c.end) << c.argument;
    } else {
      // For a refused argument the name alone is pinned; start and end are left open.
      EXPECT_EQ(name, "unchanged") << c.argument;
    }
  }
}

// Both offsets belong to the range, so 7 7 is valid. A first above the last is refused, except for
// 1 0, which is the reset and comes back as 0 and -1. Exactly one blank separates the numbers.
TEST(RangeArgumentTest, TakesTwoOffsetsInOrderOrTheReset) {
  struct Case {
    const char* argument;
    bool ok;
    int64_t first;
    int64_t last;
  };
  const Case kCases[] = {
      {"0 49", true, 0, 49},   {"7 7", true, 7, 7},       {"1 0", true, 0, -1},
      {"5 4", false, 0, 0},    {"0", false, 0, 0},        {"0  49", false, 0, 0},
      {"-1 4", false, 0, 0},   {"a b", false, 0, 0},      {"0 49 ", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const Case& c : kCases) {
    int64_t first = -7;
    int64_t last = -7;
    EXPECT_EQ(ParseRangeArgument(c.argument, first, last), c.ok) << c.argument;
    if (c.ok) {
      EXPECT_EQ(first, c.first) << c.argument;
      EXPECT_EQ(last, c.last) << c.argument;
    }
  }
}

}  // namespace
