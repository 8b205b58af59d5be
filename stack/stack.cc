/*
 * Holds the parts of the stack that need no socket call of their own: error reporting and the
 * sorting of address texts. A derived stack records a failure with SetLastSocketError; CheckResult
 * then fetches the number through LastSocketError, and either tolerates it or raises it with its
 * text. The address helpers decide from the text alone whether ResolveToAddress has to look a name
 * up.
 */
#include "stack/stack.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "platform/exceptions.h"
#include "platform/text.h"
#include "stack/text_helpers.h"

namespace {

// Both numbers belong to the calling thread: a caller reads back the number of
// its own failed call, whatever other threads do meanwhile.
thread_local int t_socket_error = 0;
// Written only by CheckResult, so a success or an unchecked failure leaves the earlier number in
// place.
thread_local int t_last_error_number = 0;

struct ErrorTextEntry {
  int number;
  const char* text;
};

constexpr ErrorTextEntry kErrorTexts[] = {
    {10004, "Interrupted system call."},
    {10009, "Bad file number."},
    {10013, "Access denied."},
    {10014, "Bad address."},
    {10022, "Invalid argument."},
    {10024, "Too many open files."},
    {10035, "Operation would block. "},
    {10036, "Operation now in progress."},
    {10037, "Operation already in progress."},
    {10038, "Socket operation on non-socket."},
    {10039, "Destination address required."},
    {10040, "Message too long."},
    {10041, "Protocol wrong type for socket."},
    {10042, "Bad protocol option."},
    {10043, "Protocol not supported."},
    {10044, "Socket type not supported."},
    {10045, "Operation not supported on socket."},
    {10046, "Protocol family not supported."},
    {10047, "Address family not supported by protocol family."},
    {10048, "Address already in use."},
    {10049, "Cannot assign requested address."},
    {10050, "Network is down."},
    {10051, "Network is unreachable."},
    {10052, "Net dropped connection or reset."},
    {10053, "Software caused connection abort."},
    {10054, "Connection reset by peer."},
    {10055, "No buffer space available."},
    {10056, "Socket is already connected."},
    {10057, "Socket is not connected."},
    {10058, "Cannot send or receive after socket is closed."},
    {10059, "Too many references, cannot splice."},
    {10060, "Connection timed out."},
    {10061, "Connection refused."},
    {10062, "Too many levels of symbolic links."},
    {10063, "File name too long."},
    {10064, "Host is down."},
    {10065, "No route to host."},
    {10066, "Directory not empty"},
};

}  // namespace

TQnStack::TQnStack() = default;
TQnStack::~TQnStack() = default;

// 10061 gives "Socket Error # 10061\r\nConnection refused."; for a number not in the table the
// result ends after the line break.
std::string TQnStack::ErrorText(int number) {
  const char* text = "";
  for (const ErrorTextEntry& entry : kErrorTexts) {
    if (entry.number == number) {
      text = entry.text;
      break;
    }
  }
  return StrFormat("Socket Error # %d\r\n%s", number, text);
}

// Must run on the thread that made the call, before its next socket call, because the number is
// fetched only here. A true result still means the call failed.
bool TQnStack::CheckResult(int result, std::initializer_list<int> ignored) {
  if (result != kSocketError) return false;
  int number = LastSocketError();
  // Recorded before the ignored numbers are tested, so LastErrorNumber is right for tolerated and
  // raised failures alike.
  t_last_error_number = number;
  for (int ignored_number : ignored) {
    if (ignored_number == number) return true;
  }
  ThrowSocketError(number);
}

int TQnStack::LastErrorNumber() const { return t_last_error_number; }

void TQnStack::ThrowSocketError(int number) { throw EQnSocketError(number, ErrorText(number)); }

// SocketOpen takes the family first, this method last; all are int, so a mix-up would compile. The
// failure bypasses CheckResult and leaves LastErrorNumber as it was.
TQnSocket TQnStack::NewSocket(int socket_type, int protocol, int family) {
  TQnSocket socket = SocketOpen(family, socket_type, protocol);
  if (socket == kInvalidSocket) throw EQnInvalidSocket("Cannot allocate socket.");
  return socket;
}

std::string TQnStack::ResolveToAddress(const std::string& host) {
  if (SameText(host, "LOCALHOST")) return "127.0.0.1";
  if (IsDottedAddress(host) || IsIPv6Address(host)) return host;
  return HostToAddress(host);
}

int TQnStack::AddressFamilyOf(std::string_view address) {
  return address.find(':') == std::string_view::npos ? kAddressFamilyInet : kAddressFamilyInet6;
}

// Goes through the binary form, so different spellings become equal: "0:0:0:0:0:0:0:1" gives
// "::1".
std::string TQnStack::IPv6Text(std::string_view text) {
  // inet_pton would read a text with a NUL byte only up to that byte.
  if (text.find('\0') != std::string_view::npos) return std::string();
  // inet_pton needs a terminating NUL, which a string_view does not guarantee.
  const std::string terminated(text);
  in6_addr address;
  if (::inet_pton(AF_INET6, terminated.c_str(), &address) != 1) return std::string();
  char written[INET6_ADDRSTRLEN];
  if (::inet_ntop(AF_INET6, &address, written, sizeof written) == nullptr) return std::string();
  return written;
}

// Three cuts leave the remainder as the fourth part, so "1.2.3.4.5" fails on "4.5". StrToIntDef
// decides which spellings count as a number.
bool TQnStack::IsDottedAddress(std::string_view text) {
  std::string rest(text);
  std::string parts[4];
  for (int i = 0; i < 3; ++i) parts[i] = CutToken(rest, ".");
  parts[3] = rest;
  for (const std::string& part : parts) {
    // -1 stands for "no number" as well as for a negative one: both fail.
    int value = StrToIntDef(part, -1);
    if (value < 0 || value > 255) return false;
  }
  return true;
}

uint32_t TQnStack::TextToAddressValue(std::string_view text) {
  TQnAddressBytes bytes{};
  TextToAddress(text, bytes);
  uint32_t value;
  std::memcpy(&value, bytes.data(), sizeof value);
  return value;
}

void TQnStack::SetLastSocketError(int number) { t_socket_error = number; }

// Gives derived stacks access to the number, which is local to this source file.
int TQnStack::ThreadSocketError() { return t_socket_error; }
