// Feeds hostile PORT arguments (h1,h2,h3,h4,p1,p2), EPRT arguments
// (|protocol|address|port|) and numeric arguments (REST, ALLO) to the FTP
// server's parsers and compares them with a plain reference: what they accept,
// they accept exactly, and nothing overflows.
//
// Input: with a first byte "D", two bytes choose the bounds (from kBounds) and
// the rest is a decimal argument; with a first byte "E" the rest is an EPRT
// argument; otherwise the bytes are the PORT argument.

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "ftp/ftp_arguments.h"
#include "fuzz/fuzz_check.h"

namespace {

// Each input reaches one or more checks, which work out the expected verdict and values with slow,
// simple code, call the server's parser on the same bytes, and abort on any difference. Output
// variables are filled with marker values beforehand, so a refusal that still writes to them shows
// up. Numbers are computed in 128 bits and range-checked afterwards, which keeps the reference
// free of the overflow it looks for. The helpers return views into the input, so nothing is copied
// until a host string is built for comparison.
constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();
constexpr int64_t kBounds[] = {kMin64,     kMin64 + 1, INT32_MIN, -256, -1, 0,
                               1,          255,        INT32_MAX, 65535, kMax64 - 1, kMax64};

// The number `text` denotes (optional sign, then digits only), or false. Wide
// enough for any 19-digit value, so it cannot overflow where int64_t would.
bool ReferenceDecimal(std::string_view text, __int128& value) {
  // At most one sign is taken, so "+-5" fails the digit test below, and a lone "-" fails as empty.
  // On failure `value` is left as the caller set it.
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  while (text.size() > 1 && text[0] == '0') text.remove_prefix(1);
  // Leading zeros are gone by now, so the length reflects the magnitude. A 21-digit number becomes
  // plus or minus 2^100, which lies outside every int64_t range and is therefore refused by the
  // caller's bounds.
  if (text.size() > 20) {  // beyond any 64-bit bound either way
    value = negative ? -(static_cast<__int128>(1) << 100) : (static_cast<__int128>(1) << 100);
    return true;
  }
  __int128 result = 0;
  for (const char c : text) result = result * 10 + (c - '0');
  // Negating in 128 bits lets "-9223372036854775808" come out exactly, though its magnitude does
  // not fit in int64_t.
  value = negative ? -result : result;
  return true;
}

void CheckDecimal(std::string_view text, int64_t minimum, int64_t maximum) {
  __int128 want = 0;
  // The order matters: `want` holds the parsed number only once ReferenceDecimal has succeeded.
  const bool want_ok = ReferenceDecimal(text, want) && want >= minimum && want <= maximum;
  int64_t value = 12345;
  const bool ok = ParseDecimalArgument(text, minimum, maximum, value);
  QN_FUZZ_CHECK(ok == want_ok, "'%.*s' in [%lld, %lld]: parser says %d", static_cast<int>(text.size()),
                text.data(), static_cast<long long>(minimum), static_cast<long long>(maximum), ok);
  if (ok) {
    QN_FUZZ_CHECK(value == want, "'%.*s' read as %lld", static_cast<int>(text.size()),
                  text.data(), static_cast<long long>(value));
  } else {
    QN_FUZZ_CHECK(value == 12345, "a refused argument changed the value");
  }
}

// Empty parts are kept: "1,,2" gives three parts, a trailing comma adds an empty one, and empty
// text gives a single empty part.
std::vector<std::string_view> SplitAtCommas(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    parts.push_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                       : comma - start));
    if (comma == std::string_view::npos) return parts;
    start = comma + 1;
  }
}

void CheckPort(std::string_view argument) {
  const std::vector<std::string_view> parts = SplitAtCommas(argument);
  // The count is tested first because the short-circuit below then guards parts[4] and parts[5].
  // Only the two port numbers are judged; the four host parts may be any text. "10,0,0,1,4,1"
  // means port 4 * 256 + 1 = 1025, while "0,0" at the end is refused as port 0.
  bool want_ok = parts.size() == 6;
  __int128 high = 0;
  __int128 low = 0;
  want_ok = want_ok && ReferenceDecimal(parts[4], high) && ReferenceDecimal(parts[5], low) &&
            high >= 0 && high <= 255 && low >= 0 && low <= 255 && high * 256 + low != 0;

  std::string host = "unchanged";
  int port = -7;
  const bool ok = ParsePortArgument(argument, host, port);
  QN_FUZZ_CHECK(ok == want_ok, "PORT '%.*s': parser says %d", static_cast<int>(argument.size()),
                argument.data(), ok);
  if (!ok) {
    QN_FUZZ_CHECK(host == "unchanged" && port == -7, "a refused PORT changed the endpoint");
    return;
  }
  // Indexing is in bounds here: an accepted argument has matched `want_ok`, which requires six
  // parts.
  const std::string want_host = std::string(parts[0]) + "." + std::string(parts[1]) + "." +
                                std::string(parts[2]) + "." + std::string(parts[3]);
  QN_FUZZ_CHECK(host == want_host, "host '%s', want '%s'", host.c_str(), want_host.c_str());
  QN_FUZZ_CHECK(port == high * 256 + low && port >= 1 && port <= 65535, "port %d", port);
}

bool AllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

void CheckExtendedPort(std::string_view argument) {
  // The first character picks the delimiter, any from '!' to '~', and must also end the argument.
  // The size test stops a single character from serving as both ends.
  bool want_ok = argument.size() >= 2 && argument[0] >= '!' && argument[0] <= '~' &&
                 argument.back() == argument[0];
  std::vector<std::string_view> fields;
  if (want_ok) {
    const char delimiter = argument[0];
    std::string_view inner = argument.substr(1, argument.size() - 2);
    size_t start = 0;
    while (true) {
      const size_t end = inner.find(delimiter, start);
      fields.push_back(inner.substr(start, end == std::string_view::npos ? end : end - start));
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }
  __int128 want_port = 0;
  // AllDigits rules out the signs that ReferenceDecimal would accept. Five digits cap the protocol
  // at 99999, whereas the port may have any number of leading zeros.
  want_ok = want_ok && fields.size() == 3 && AllDigits(fields[0]) && fields[0].size() <= 5 &&
            !fields[1].empty() && AllDigits(fields[2]) && ReferenceDecimal(fields[2], want_port) &&
            want_port >= 1 && want_port <= 65535;

  int protocol = -7;
  std::string address = "unchanged";
  int port = -7;
  const bool ok = ParseExtendedPortArgument(argument, protocol, address, port);
  QN_FUZZ_CHECK(ok == want_ok, "EPRT '%.*s': parser says %d", static_cast<int>(argument.size()),
                argument.data(), ok);
  if (!ok) {
    QN_FUZZ_CHECK(protocol == -7 && address == "unchanged" && port == -7,
                  "a refused EPRT changed the endpoint");
    return;
  }
  __int128 want_protocol = 0;
  ReferenceDecimal(fields[0], want_protocol);
  QN_FUZZ_CHECK(protocol == want_protocol, "protocol %d", protocol);
  QN_FUZZ_CHECK(address == fields[1], "address '%s'", address.c_str());
  QN_FUZZ_CHECK(port == want_port, "port %d", port);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = FuzzText(data, size);
  // A "D" input shorter than three bytes falls through and is tested as a PORT argument.
  if (input.size() >= 3 && input[0] == 'D') {
    constexpr size_t kCount = sizeof(kBounds) / sizeof(kBounds[0]);
    int64_t minimum = kBounds[static_cast<unsigned char>(input[1]) % kCount];
    int64_t maximum = kBounds[static_cast<unsigned char>(input[2]) % kCount];
    // The two picks come in any order, so they are sorted by value: "D75200" and "D57200" both
    // test "200" against 0 to 255.
    if (minimum > maximum) std::swap(minimum, maximum);
    CheckDecimal(input.substr(3), minimum, maximum);
    return 0;
  }
  if (!input.empty() && input[0] == 'E') {
    CheckExtendedPort(input.substr(1));
    return 0;
  }
  CheckPort(input);
  // The numeric commands with the bounds the server uses.
  CheckDecimal(input, INT32_MIN, INT32_MAX);
  return 0;
}
