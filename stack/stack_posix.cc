/*
 * Implements the socket stack on Linux system calls, with IPv4 and IPv6 sockets, name lookup and
 * direct transfers between sockets and files. A socket call translates the stack's own constants,
 * turns the caller's handle into a descriptor through a TQnSocketUse on the shared socket table,
 * and repeats or resumes where a signal can interrupt a wait. Failures of socket calls go through
 * FailWith, which stores an error number and returns kSocketError; lookups and malformed addresses
 * raise exceptions instead. File-local helpers convert addresses, hold back SIGPIPE, keep a splice
 * pipe per thread and time the polls.
 */
#include "stack/stack_posix.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/exceptions.h"
#include "platform/text.h"
#include "stack/posix_errors.h"
#include "stack/socket_table.h"
#include "stack/text_helpers.h"

namespace {

// Writes `native` only when it returns true, so a caller must test the result before using it; the
// same holds for MapShutdown and MapOption.
bool MapSocketType(int socket_type, int& native) {
  switch (socket_type) {
    case kSocketTypeStream: native = SOCK_STREAM; return true;
    case kSocketTypeDatagram: native = SOCK_DGRAM; return true;
    default: return false;
  }
}

bool MapShutdown(int direction, int& native) {
  switch (direction) {
    case kShutdownReceive: native = SHUT_RD; return true;
    case kShutdownSend: native = SHUT_WR; return true;
    case kShutdownBoth: native = SHUT_RDWR; return true;
    default: return false;
  }
}

// Looks up the (level, option) pair in the table below. A pair without a row is refused by both
// SocketSetOption and SocketGetOption, so one new row opens an option for reading and writing
// alike.
bool MapOption(int level, int option, int& native_level, int& native_option) {
  struct Row {
    int level, option, native_level, native_option;
  };
  static constexpr Row kOptions[] = {
      {kLevelSocket, kOptionReuseAddress, SOL_SOCKET, SO_REUSEADDR},
      {kLevelSocket, kOptionKeepAlive, SOL_SOCKET, SO_KEEPALIVE},
      {kLevelSocket, kOptionOutOfBandInline, SOL_SOCKET, SO_OOBINLINE},
      {kLevelSocket, kOptionSendBuffer, SOL_SOCKET, SO_SNDBUF},
      {kLevelSocket, kOptionReceiveBuffer, SOL_SOCKET, SO_RCVBUF},
      {kLevelSocket, kOptionError, SOL_SOCKET, SO_ERROR},
      {kLevelSocket, kOptionSendTimeout, SOL_SOCKET, SO_SNDTIMEO},
      {kLevelSocket, kOptionReceiveTimeout, SOL_SOCKET, SO_RCVTIMEO},
      {kLevelTcp, kOptionNoDelay, IPPROTO_TCP, TCP_NODELAY},
      {kLevelTcp, kOptionCork, IPPROTO_TCP, TCP_CORK},
      {kLevelTcp, kOptionUserTimeout, IPPROTO_TCP, TCP_USER_TIMEOUT},
      {kLevelTcp, kOptionQuickAck, IPPROTO_TCP, TCP_QUICKACK},
      {kLevelTcp, kOptionCongestionControl, IPPROTO_TCP, TCP_CONGESTION},
  };
  for (const Row& row : kOptions) {
    if (row.level == level && row.option == option) {
      native_level = row.native_level;
      native_option = row.native_option;
      return true;
    }
  }
  return false;
}

// The time-out options take milliseconds, as their Windows forms do; the system
// wants a timeval.
bool IsTimeoutOption(int native_level, int native_option) {
  // The level is compared too, because option numbers are unique only within a level; a TCP option
  // may share its number with a time-out option.
  return native_level == SOL_SOCKET && (native_option == SO_SNDTIMEO || native_option == SO_RCVTIMEO);
}

// Receive and send flags share their values (out-of-band, peek, don't route);
// a send never raises SIGPIPE.
constexpr int kKnownFlags = MSG_OOB | MSG_PEEK | MSG_DONTROUTE;

// `address_value` is stored as it comes and must already be in network byte order, while `port` is
// in host order and is swapped here.
sockaddr_in MakeAddress(uint32_t address_value, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = address_value;
  return address;
}

// "a.b.c.d"; written by hand, as every accept and every bound socket asks for it.
std::string DottedText(const uint8_t* bytes) {
  char text[16];
  char* out = text;
  for (int i = 0; i < 4; ++i) {
    const unsigned byte = bytes[i];
    if (byte >= 100) *out++ = static_cast<char>('0' + byte / 100);
    // The test is on the whole byte, not on the tens digit, so that an inner zero survives: 105
    // gives '1', then 10 % 10 = '0', then '5'. A byte of 7 skips both tests and gives "7".
    if (byte >= 10) *out++ = static_cast<char>('0' + byte / 10 % 10);
    *out++ = static_cast<char>('0' + byte % 10);
    if (i < 3) *out++ = '.';
  }
  return std::string(text, static_cast<size_t>(out - text));
}

// s_addr lies in memory in network order, so its bytes are already in the order of the text on any
// machine.
std::string TextOf(const in_addr& address) {
  return DottedText(reinterpret_cast<const uint8_t*>(&address.s_addr));
}

// The text of either family's address; an IPv4 peer of an IPv6 socket (a mapped
// address) is written as the IPv4 address it is, so that it compares equal to
// the same client reaching an IPv4 socket.
std::string TextOf(const sockaddr_storage& name) {
  if (name.ss_family == AF_INET6) {
    const in6_addr& address = reinterpret_cast<const sockaddr_in6&>(name).sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&address)) return DottedText(address.s6_addr + 12);
    char text[INET6_ADDRSTRLEN];
    if (::inet_ntop(AF_INET6, &address, text, sizeof text) == nullptr) return std::string();
    return text;
  }
  return TextOf(reinterpret_cast<const sockaddr_in&>(name).sin_addr);
}

int PortOf(const sockaddr_storage& name) {
  if (name.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(name).sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in&>(name).sin_port);
}

// The family the stack reports for a name: a mapped IPv4 address counts as IPv4.
int FamilyOf(const sockaddr_storage& name) {
  switch (name.ss_family) {
    case AF_INET:
      return kAddressFamilyInet;
    case AF_INET6:
      return IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6&>(name).sin6_addr)
                 ? kAddressFamilyInet
                 : kAddressFamilyInet6;
    default:
      // Other families keep the system's own number instead of being turned into an error.
      return name.ss_family;
  }
}

// Accept reports errors of a connection that died while it was queued; these
// concern that connection, not the listening socket, so the accept goes on.
bool IsQueuedConnectionError(int error) {
  // EINTR is listed as well, so SocketAccept needs no separate retry for a signal. Errors outside
  // this list end the accept.
  switch (error) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// A connect interrupted by a signal goes on in the kernel; wait for its outcome.
int FinishInterruptedConnect(int fd) {
  // Calling connect again would report the state of the attempt, not its result. The socket
  // becomes writable once the attempt has ended either way, and SO_ERROR then tells which way it
  // went.
  pollfd entry{fd, POLLOUT, 0};
  while (::poll(&entry, 1, -1) < 0) {
    if (errno != EINTR) return -1;
  }
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0) return -1;
  if (error != 0) {
    // SO_ERROR delivers the failure as a value, not through errno. It is copied there so that
    // SocketConnect can treat it like a failure of connect itself.
    errno = error;
    return -1;
  }
  return 0;
}

// sendfile(2) has no MSG_NOSIGNAL: SIGPIPE is held back on this thread for the
// call, and one raised by it is taken off again before the mask is restored.
class TSigPipeBlock {
 public:
  TSigPipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // Remembers whether a SIGPIPE was already waiting before the call. Such a signal is not ours,
    // and the destructor must leave it pending.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  }
  ~TSigPipeBlock() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        // A zero time-out takes the pending signal without ever blocking. This has to come before
        // the mask is restored, as unblocking with the signal still pending would deliver it.
        timespec no_wait{0, 0};
        sigtimedwait(&pipe_, nullptr, &no_wait);
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  TSigPipeBlock(const TSigPipeBlock&) = delete;
  TSigPipeBlock& operator=(const TSigPipeBlock&) = delete;

 private:
  sigset_t pipe_;
  sigset_t previous_;
  bool was_pending_ = false;
};

// The pipe that splice(2) needs between a socket and a file, one per thread so
// that concurrent transfers never share it. It is empty between calls; a call
// that cannot empty it discards it, and the next call makes a new one.
class TSplicePipe {
 public:
  TSplicePipe() = default;
  ~TSplicePipe() { Discard(); }
  TSplicePipe(const TSplicePipe&) = delete;
  TSplicePipe& operator=(const TSplicePipe&) = delete;

  // Makes the pipe on first use and afterwards returns at once. ends_[0] >= 0 is the mark of an
  // open pipe, so a failed pipe2 leaves both ends at -1 and the next call tries again.
  bool Open() {
    if (ends_[0] >= 0) return true;
    if (::pipe2(ends_, O_CLOEXEC) != 0) {
      ends_[0] = ends_[1] = -1;
      return false;
    }
    // A larger pipe moves more per pair of calls; the default size still works.
    ::fcntl(ends_[1], F_SETPIPE_SZ, kWantedSize);
    // The resize above may be refused, so the real size is asked for rather than assumed. If even
    // that fails, 65536 bytes are taken as the capacity.
    const int size = ::fcntl(ends_[1], F_GETPIPE_SZ);
    capacity_ = size > 0 ? size : kDefaultSize;
    return true;
  }
  // Closing both ends throws away the bytes still inside. The ends go back to -1, which lets Open
  // make a fresh pipe and keeps the destructor from closing a descriptor twice.
  void Discard() {
    for (int& end : ends_) {
      if (end >= 0) ::close(end);
      end = -1;
    }
  }
  int ReadEnd() const { return ends_[0]; }
  int WriteEnd() const { return ends_[1]; }
  int64_t Capacity() const { return capacity_; }

 private:
  static constexpr int kWantedSize = 1 << 20;
  static constexpr int kDefaultSize = 1 << 16;
  int ends_[2] = {-1, -1};
  int64_t capacity_ = kDefaultSize;
};

// Each thread opens its pipe at its first ReceiveIntoFile that gets that far, and the destructor
// closes it when the thread ends.
thread_local TSplicePipe splice_pipe;

// poll(2) for at most `timeout` ms (kSelectNoLimit: no limit), resumed after a
// signal with what is left of the time.
int PollWithin(pollfd* entries, size_t count, int timeout) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout);
  // poll takes -1 as no limit. That value also fails the wait_ms > 0 test below, so an unlimited
  // wait stays unlimited after a signal and the deadline is not used.
  int wait_ms = timeout == kSelectNoLimit ? -1 : timeout;
  for (;;) {
    const int result = ::poll(entries, count, wait_ms);
    if (result >= 0 || errno != EINTR) return result;
    if (wait_ms > 0) {
      // Rounded up so that the resumed wait does not end before the deadline: with 500 ms and a
      // signal after 120.3 ms, 379.7 ms are left and 380 are waited. The floor of 0 matters,
      // because poll would take a negative rest as no limit.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      wait_ms = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
  }
}

}  // namespace

TQnStackPosix::TQnStackPosix() : sockets_(std::make_unique<TQnSocketTable>()) {}

// Defined here, where TQnSocketTable is a complete type, as the unique_ptr needs that to delete
// the table.
TQnStackPosix::~TQnStackPosix() = default;

// Returns kSocketError so that a caller can record the error and leave in one statement. Methods
// that return a socket ignore this result and return kInvalidSocket themselves.
int TQnStackPosix::FailWith(int number) {
  SetLastSocketError(number);
  return kSocketError;
}

// Must directly follow the failed system call, before anything else can change errno.
int TQnStackPosix::FailWithErrno() { return FailWith(SocketErrorFromErrno(errno)); }

// --- local addresses ---------------------------------------------------------

void TQnStackPosix::RefreshLocalAddresses() {
  // Held through the lookup as well, so other callers wait for a slow name server. The list is
  // cleared before the lookup, and a failed lookup therefore leaves it empty when the exception
  // goes out.
  std::lock_guard<std::mutex> lock(local_address_mutex_);
  if (!local_address_cache_) local_address_cache_ = std::make_unique<TStringList>();
  local_address_cache_->Clear();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Without a socket type, getaddrinfo returns an address once for each type, and the list would
  // hold repeats.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* answer = nullptr;
  int result = ::getaddrinfo(LocalHostName().c_str(), nullptr, &hints, &answer);
  if (result != 0) {
    // errno is passed along because getaddrinfo can answer EAI_SYSTEM, which means that the cause
    // is in errno.
    SetLastSocketError(SocketErrorFromLookup(result, errno));
    ThrowSocketError(LastSocketError());
  }
  for (addrinfo* entry = answer; entry != nullptr; entry = entry->ai_next)
    local_address_cache_->Add(TextOf(reinterpret_cast<sockaddr_in*>(entry->ai_addr)->sin_addr));
  ::freeaddrinfo(answer);
}

// Not a cheap getter: LocalAddressList repeats the host lookup on each call.
std::string TQnStackPosix::FirstLocalAddress() { return LocalAddressList().Get(0); }

TStringList TQnStackPosix::LocalAddressList() {
  RefreshLocalAddresses();
  // Taken only after RefreshLocalAddresses has released the same mutex, which is not recursive and
  // would deadlock if that call were made under it. The caller gets a copy, as the cache may be
  // refilled once the lock is gone.
  std::lock_guard<std::mutex> lock(local_address_mutex_);
  return *local_address_cache_;
}

// --- sockets -------------------------------------------------------------------

TQnSocket TQnStackPosix::SocketOpen(int family, int socket_type, int protocol) {
  if (family != kAddressFamilyInet && family != kAddressFamilyInet6) {
    FailWith(kSocketErrorAddressFamilyNotSupported);
    return kInvalidSocket;
  }
  int native_type;
  if (!MapSocketType(socket_type, native_type)) {
    FailWith(kSocketErrorSocketTypeNotSupported);
    return kInvalidSocket;
  }
  const int native_family = family == kAddressFamilyInet ? AF_INET : AF_INET6;
  // SOCK_CLOEXEC is set in the same call, so no other thread can fork and exec in between and pass
  // the descriptor on to the new program.
  int fd = ::socket(native_family, native_type | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    FailWithErrno();
    return kInvalidSocket;
  }
  if (native_family == AF_INET6) {
    // The IPv6 wildcard serves both families, whatever the system's default,
    // as the empty address serves every IPv4 address.
    const int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  // The descriptor goes to the table, and the caller gets what Add returns. Later calls reach the
  // descriptor only by way of the table.
  return sockets_->Add(fd);
}

// Fills `native` and returns the length to hand to the system call, or 0 for a family that is not
// supported. Text that is not an address raises instead of returning. `empty_is_any` decides
// whether an empty address stands for the wildcard, which makes sense for a bind but not for a
// destination.
socklen_t TQnStackPosix::NativeAddress(int family, const std::string& address, int port,
                                       bool empty_is_any, sockaddr_storage& native) {
  native = sockaddr_storage{};
  if (family == kAddressFamilyInet6) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(native);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<uint16_t>(port));
    // The search for a zero byte in the next branch is needed because inet_pton stops at the first
    // one: "::1" followed by a zero byte and more text would otherwise pass as ::1.
    if (address.empty() && empty_is_any) {
      v6.sin6_addr = in6addr_any;
    } else if (address.find('\0') != std::string::npos ||
               ::inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) != 1) {
      throw EConvertError(StrFormat("'%s' is not a valid IPv6 address", address.c_str()));
    }
    return sizeof(sockaddr_in6);
  }
  // Converted before the family is looked at: a bad IPv4 text raises whatever
  // the family.
  const uint32_t value = address.empty() && empty_is_any ? htonl(INADDR_ANY)
                                                         : TextToAddressValue(address);
  if (family != kAddressFamilyInet) return 0;
  reinterpret_cast<sockaddr_in&>(native) = MakeAddress(value, port);
  return sizeof(sockaddr_in);
}

int TQnStackPosix::SocketBind(TQnSocket socket, int family, const std::string& address,
                              int port) {
  sockaddr_storage native;
  // Done before the handle is looked up, so a malformed address raises even when the socket is not
  // valid. An empty address binds to every local address; with port 0 the system picks a port,
  // which SocketLocalName then reports.
  const socklen_t length = NativeAddress(family, address, port, true, native);
  if (length == 0) return FailWith(kSocketErrorAddressFamilyNotSupported);
  TQnSocketUse use(*sockets_, socket);
  if (!use) return FailWith(kSocketErrorNotSocket);
  if (::bind(use.fd(), reinterpret_cast<sockaddr*>(&native), length) < 0) return FailWithErrno();
  return 0;
}

int TQnStackPosix::SocketConnect(TQnSocket socket, int family, const std::string& address,
                                 int port) {
  sockaddr_storage native;
  const socklen_t length = NativeAddress(family, address, port, false, native);
  if (length == 0) return FailWith(kSocketErrorAddressFamilyNotSupported);
  TQnSocketUse use(*sockets_, socket);
  if (!use) return FailWith(kSocketErrorNotSocket);
  int result = ::connect(use.fd(), reinterpret_cast<sockaddr*>(&native), length);
  if (result < 0 && errno == EINTR) result = FinishInterruptedConnect(use.fd());
  if (result < 0) {
    // A close from another thread during the wait is reported as an invalid socket, not as
    // whatever error the broken-off connect happened to give.
    if (use.Closed()) return FailWith(kSocketErrorNotSocket);
    return FailWithErrno();
  }
  return 0;
}

int TQnStackPosix::SocketListen(TQnSocket socket, int queue_length) {
  TQnSocketUse use(*sockets_, socket);
  if (!use) return FailWith(kSocketErrorNotSocket);
  if (::listen(use.fd(), queue_length) < 0) return FailWithErrno();
  return 0;
}

TQnSocket TQnStackPosix::SocketAccept(TQnSocket socket, std::string& address, int& port) {
  TQnSocketUse use(*sockets_, socket);
  if (!use) {
    FailWith(kSocketErrorNotSocket);
    return kInvalidSocket;
  }
  sockaddr_storage peer{};
  int fd;
  for (;;) {
    // Set again for each try, because accept4 overwrites it with the length of the name.
    socklen_t length = sizeof peer;
    fd = ::accept4(use.fd(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd >= 0) break;
    // Kept in a variable because the calls made before it is used could change errno.
    int error = errno;
    // Woken by a close from another thread (Linux reports EINVAL then).
    if (use.Closed()) {
      FailWith(kSocketErrorNotSocket);
      return kInvalidSocket;
    }
    if (!IsQueuedConnectionError(error)) {
      FailWith(SocketErrorFromErrno(error));
      return kInvalidSocket;
    }
  }
  if (use.Closed()) {
    // The listening socket died while the connection came in: the caller has
    // let go of it and would not look after the new one.
    ::close(fd);
    FailWith(kSocketErrorNotSocket);
    return kInvalidSocket;
  }
  // The caller's address and port are written only on success; every failure above leaves them as
  // they were.
  address = TextOf(peer);
  port = PortOf(peer);
  return sockets_->Add(fd);
}

int TQnStackPosix::SocketReceive(TQnSocket socket, void* buffer, int length, int flags) {
  // A negative length would turn into a huge size_t in the cast below. Flags go to the system
  // unchanged, so any bit outside kKnownFlags, such as MSG_DONTWAIT, is refused here.
  if (length < 0 || (flags & ~kKnownFlags) != 0) return FailWith(kSocketErrorInvalidArgument);
  TQnSocketUse use(*sockets_, socket);
  if (!use) return FailWith(kSocketErrorNotSocket);
  ssize_t result;
  do {
    result = ::recv(use.fd(), buffer, static_cast<size_t>(length), flags);
  } while (result < 0 && errno == EINTR);
  if (result < 0) return FailWithErrno();
  // The value fits an int, since recv returns no more than `length`. On a stream socket, 0 for a
  // non-zero length means that the peer has finished sending.
  return static_cast<int>(result);
}

int TQnStackPosix::SocketSend(TQnSocket socket, const void* buffer, int length, int flags) {
  if (length < 0 || (flags & ~kKnownFlags) != 0) return FailWith(kSocketErrorInvalidArgument);
  TQnSocketUse use(*sockets_, socket);
  if (!use) return FailWith(kSocketErrorNotSocket);
  ssize_t result;
  do {
    // With MSG_NOSIGNAL a connection closed by the peer gives EPIPE, and so an ordinary error
    // result, instead of a signal that by default ends the process.
    result = ::send(use.fd(), buffer, static_cast<size_t>(length), flags | MSG_NOSIGNAL);
  } while (result < 0 && errno == EINTR);
  if (result < 0) return FailWithErrno();
  // May be less than `length`; sending the rest is up to the caller.
  return static_cast<int>(result);
}

int TQnStackPosix::SocketReceiveFrom(TQnSocket socket, void* buffer, int length, int flags,
                                     std::string& address, int& port) {
  if (length < 0 || (flags & ~kKnownFlags) != 0) return FailWith(kSocketErrorInvalidArgument);
  TQnSocketUse use(*sockets_, socket);
  if (!use) return FailWith(kSocketErrorNotSocket);
  sockaddr_storage sender{};
  ssize_t result;
  do {
    socklen_t sender_length = sizeof sender;
    result = ::recvfrom(use.fd(), buffer, static_cast<size_t>(length), flags,
                        reinterpret_cast<sockaddr*>(&sender), &sender_length);
  } while (result < 0 && errno == EINTR);
  if (result < 0) return FailWithErrno();
  address = TextOf(sender);
  port = PortOf(sender);
  return static_cast<int>(result);
}

int TQnStackPosix::SocketSendTo(TQnSocket socket, const void* buffer, int length, int flags,
                                const std::string& address, int port) {
  sockaddr_storage destination;
  // The address is converted before the other arguments are checked, so a malformed one raises
  // even if the length or flags are wrong too. Its family is derived from the text, as this call
  // has no family parameter.
  const socklen_t destination_length =
      NativeAddress(AddressFamilyOf(address), address, port, false, destination);
  if (length < 0 || (flags & ~kKnownFlags) != 0) return FailWith(kSocketErrorInvalidArgument);
  TQnSocketUse use(*sockets_, socket);
  if (!use) return FailWith(kSocketErrorNotSocket);
  ssize_t result;
  do {
    result = ::sendto(use.fd(), buffer, static_cast<size_t>(length), flags | MSG_NOSIGNAL,
                      reinterpret_cast<sockaddr*>(&destination), destination_length);
  } while (result < 0 && errno == EINTR);
  if (result < 0) return FailWithErrno();
  return static_cast<int>(result);
}

int TQnStackPosix::SocketShutdown(TQnSocket socket, int direction) {
  int how;
  if (!MapShutdown(direction, how)) return FailWith(kSocketErrorInvalidArgument);
  TQnSocketUse use(*sockets_, socket);
  if (!use) return FailWith(kSocketErrorNotSocket);
  // Ends only the traffic in the given direction. The handle stays in the table and still needs
  // SocketClose.
  if (::shutdown(use.fd(), how) < 0) return FailWithErrno();
  return 0;
}

int TQnStackPosix::SocketClose(TQnSocket socket) {
  if (!sockets_->Close(socket)) return FailWith(kSocketErrorNotSocket);
  return 0;
}

int TQnStackPosix::SocketSetOption(TQnSocket socket, int level, int option, const void* value,
                                   int length) {
  int native_level, native_option;
  if (!MapOption(level, option, native_level, native_option))
    return FailWith(kSocketErrorBadProtocolOption);
  if (length < 0) return FailWith(kSocketErrorInvalidArgument);
  TQnSocketUse use(*sockets_, socket);
  if (!use) return FailWith(kSocketErrorNotSocket);
  if (IsTimeoutOption(native_level, native_option)) {
    int32_t milliseconds = 0;
    if (value == nullptr || length < static_cast<int>(sizeof milliseconds))
      return FailWith(kSocketErrorBadAddress);
    // Copied rather than read through a cast pointer, since the caller's buffer need not be
    // aligned for an int32_t.
    std::memcpy(&milliseconds, value, sizeof milliseconds);
    if (milliseconds < 0) return FailWith(kSocketErrorInvalidArgument);
    // 1500 ms becomes 1 s and 500 * 1000 = 500000 µs. 0 ms becomes a zero timeval, which the
    // system takes as no time-out.
    const timeval limit{milliseconds / 1000, (milliseconds % 1000) * 1000};
    if (::setsockopt(use.fd(), native_level, native_option, &limit, sizeof limit) < 0)
      return FailWithErrno();
    return 0;
  }
  // The other options pass through as raw bytes, because their values differ in kind: most are
  // ints, but the congestion control option is a name.
  if (::setsockopt(use.fd(), native_level, native_option, value,
                   static_cast<socklen_t>(length)) < 0)
    return FailWithErrno();
  return 0;
}

// `length` is the room in the buffer on entry and the number of bytes stored on success; a failure
// leaves it unchanged.
int TQnStackPosix::SocketGetOption(TQnSocket socket, int level, int option, void* buffer,
                                   int& length) {
  int native_level, native_option;
  if (!MapOption(level, option, native_level, native_option))
    return FailWith(kSocketErrorBadProtocolOption);
  if (length < 0) return FailWith(kSocketErrorInvalidArgument);
  TQnSocketUse use(*sockets_, socket);
  if (!use) return FailWith(kSocketErrorNotSocket);
  if (IsTimeoutOption(native_level, native_option)) {
    timeval limit{};
    socklen_t limit_length = sizeof limit;
    if (length < static_cast<int>(sizeof(int32_t))) return FailWith(kSocketErrorBadAddress);
    if (::getsockopt(use.fd(), native_level, native_option, &limit, &limit_length) < 0)
      return FailWithErrno();
    // The reverse of SocketSetOption: 1 s and 500000 µs give 1000 + 500 = 1500 ms.
    const int32_t milliseconds =
        static_cast<int32_t>(limit.tv_sec * 1000 + limit.tv_usec / 1000);
    std::memcpy(buffer, &milliseconds, sizeof milliseconds);
    length = sizeof milliseconds;
    return 0;
  }
  socklen_t native_length = static_cast<socklen_t>(length);
  if (::getsockopt(use.fd(), native_level, native_option, buffer, &native_length) < 0)
    return FailWithErrno();
  if (native_option == SO_ERROR && native_level == SOL_SOCKET) {
    // The pending error is a system code; callers compare socket error numbers.
    int error;
    std::memcpy(&error, buffer, sizeof error);
    if (error != 0) error = SocketErrorFromErrno(error);
    std::memcpy(buffer, &error, sizeof error);
  }
  length = static_cast<int>(native_length);
  return 0;
}

// Returns 1 when the socket is readable and 0 when the time ran out or only the wake signal came;
// the caller can't tell these two apart from the result. If both are ready at once, the socket
// wins.
int TQnStackPosix::SocketWaitReadable(TQnSocket socket, const TWakeSignal& wake, int timeout) {
  if (timeout < 0 && timeout != kSelectNoLimit) return FailWith(kSocketErrorInvalidArgument);
  TQnSocketUse use(*sockets_, socket);
  if (!use) return FailWith(kSocketErrorNotSocket);
  pollfd entries[] = {{use.fd(), POLLIN, 0}, {wake.Descriptor(), POLLIN, 0}};
  if (PollWithin(entries, 2, timeout) < 0) return FailWithErrno();
  if (use.Closed()) return FailWith(kSocketErrorNotSocket);
  // A hang-up or an error counts as readable, since a receive would then return at once and
  // deliver the news. The wake descriptor only serves to end the poll; nothing is read from it
  // here.
  return (entries[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 ? 1 : 0;
}

// Emulates select(2) on top of poll(2): the lists name the sockets to watch and are cut down in
// place to those that are ready. Null lists are skipped. The result counts list entries, not
// sockets, so one socket ready in both the read and the write list counts as 2.
int TQnStackPosix::SocketSelect(std::vector<TQnSocket>* read_list,
                                std::vector<TQnSocket>* write_list,
                                std::vector<TQnSocket>* error_list, int timeout) {
  std::vector<TQnSocket>* lists[] = {read_list, write_list, error_list};
  // select(2) marks readable, writable and exceptional in these sets.
  constexpr short kWanted[] = {POLLIN, POLLOUT, POLLPRI};
  constexpr short kReady[] = {POLLIN | POLLHUP | POLLERR, POLLOUT | POLLERR, POLLPRI};

  size_t total = 0;
  for (std::vector<TQnSocket>* list : lists) {
    if (list == nullptr) continue;
    // Raised before anything is changed, so here the caller's lists stay intact, unlike on the
    // paths through `fail`.
    if (list->size() > kSelectSetSize) throw EQnStackSetSizeExceeded("Set Size Exceeded.");
    total += list->size();
  }
  // Empties the lists before reporting, so that a caller who overlooks the error does not take the
  // unfiltered lists for ready sockets.
  auto fail = [&lists](int number) {
    for (std::vector<TQnSocket>* list : lists) {
      if (list != nullptr) list->clear();
    }
    return FailWith(number);
  };
  // With no socket at all the call is an error, not a plain sleep for the length of the time-out.
  if (total == 0 || (timeout < 0 && timeout != kSelectNoLimit))
    return fail(kSocketErrorInvalidArgument);

  std::vector<TQnSocketUse> uses;
  std::vector<pollfd> entries;
  // Reserved for the full count so that neither vector reallocates while it is filled.
  uses.reserve(total);
  entries.reserve(total);
  for (int set = 0; set < 3; ++set) {
    if (lists[set] == nullptr) continue;
    for (TQnSocket socket : *lists[set]) {
      // The uses stay alive until the method returns, which lets Closed() be asked after the wait.
      // A socket that is in several lists gets a use and a poll entry for each.
      uses.emplace_back(*sockets_, socket);
      if (!uses.back()) return fail(kSocketErrorNotSocket);
      entries.push_back(pollfd{uses.back().fd(), kWanted[set], 0});
    }
  }

  const int result = PollWithin(entries.data(), entries.size(), timeout);
  if (result < 0) return fail(SocketErrorFromErrno(errno));
  for (const TQnSocketUse& use : uses) {
    if (use.Closed()) return fail(kSocketErrorNotSocket);
  }

  int ready = 0;
  // Runs on across all three lists. It matches the entries only because this loop visits lists and
  // sockets in the same order as the loop that filled them.
  size_t index = 0;
  for (int set = 0; set < 3; ++set) {
    if (lists[set] == nullptr) continue;
    std::vector<TQnSocket>& list = *lists[set];
    size_t kept = 0;
    for (size_t i = 0; i < list.size(); ++i, ++index) {
      // Moves the ready sockets to the front and keeps their order: from {A, B, C} with B and C
      // ready, B goes to 0 and C to 1, and the resize drops the rest. After a time-out no entry
      // has events, so the lists end up empty and the result is 0.
      if ((entries[index].revents & kReady[set]) != 0) list[kept++] = list[i];
    }
    list.resize(kept);
    ready += static_cast<int>(kept);
  }
  return ready;
}

// Shared by SocketPeerName and SocketLocalName, which differ only in the system call they pass in.
void TQnStackPosix::SocketName(TQnSocket socket, TNameCall call, int& family,
                               std::string& address, int& port) {
  int result;
  sockaddr_storage name{};
  {
    // The inner block ends the use before CheckResult runs, so the socket is no longer held should
    // that raise. The output parameters are written only after the check.
    TQnSocketUse use(*sockets_, socket);
    socklen_t length = sizeof name;
    if (!use)
      result = FailWith(kSocketErrorNotSocket);
    else if (call(use.fd(), reinterpret_cast<sockaddr*>(&name), &length) < 0)
      result = FailWithErrno();
    else
      result = 0;
  }
  CheckResult(result);
  family = FamilyOf(name);
  address = TextOf(name);
  port = PortOf(name);
}

void TQnStackPosix::SocketPeerName(TQnSocket socket, int& family, std::string& address,
                                   int& port) {
  SocketName(socket, ::getpeername, family, address, port);
}

void TQnStackPosix::SocketLocalName(TQnSocket socket, int& family, std::string& address,
                                    int& port) {
  SocketName(socket, ::getsockname, family, address, port);
}

// Sends from `offset` on, with a `count` of -1 meaning up to the end of the file, and returns the
// number of bytes sent.
int64_t TQnStackPosix::TransmitWholeFile(TQnSocket socket, int file_descriptor,
                                         int64_t offset, int64_t count) {
  if (offset < 0 || count < -1) return FailWith(kSocketErrorInvalidArgument);
  TQnSocketUse use(*sockets_, socket);
  if (!use) return FailWith(kSocketErrorNotSocket);
  // Lives until the method returns. FailWithErrno runs before its destructor, so the signal calls
  // there can't disturb the errno of sendfile.
  TSigPipeBlock no_sigpipe;
  // 1 GiB stays below the most that sendfile moves in one call, just under 2 GiB. A count of 2.5
  // GiB asks for 1, 1 and 0.5 GiB if each call sends its full chunk; after a short one, the next
  // request is worked out from `sent`.
  constexpr int64_t kChunk = int64_t{1} << 30;
  // sendfile reads from this position and advances it itself, so a repeated call goes on where the
  // last one stopped. The descriptor's own file offset is not moved.
  off_t position = static_cast<off_t>(offset);
  int64_t sent = 0;
  while (count == -1 || sent < count) {
    int64_t chunk = count == -1 ? kChunk : std::min(kChunk, count - sent);
    ssize_t result =
        ::sendfile(use.fd(), file_descriptor, &position, static_cast<size_t>(chunk));
    if (result < 0) {
      if (errno == EINTR) continue;
      return FailWithErrno();
    }
    // A file shorter than `count` ends here, and the result is then less than was asked for.
    if (result == 0) break;  // the file ended
    sent += result;
  }
  return sent;
}

// Takes one portion from the socket and writes all of it at the file's current offset. The result
// may be less than `count`, and 0 means the peer has finished sending, so a caller loops for more.
// On kSocketError, a non-zero `file_error` says that the file failed; zero says that the socket or
// an argument did.
int64_t TQnStackPosix::ReceiveIntoFile(TQnSocket socket, int file_descriptor, int64_t count,
                                       int& file_error) {
  file_error = 0;
  if (count <= 0) return FailWith(kSocketErrorInvalidArgument);
  // Checked before anything is received: once bytes are in the pipe, a file
  // that refuses splice(2) would lose them.
  struct stat file_info;
  const int file_flags = ::fcntl(file_descriptor, F_GETFL);
  // splice refuses a file opened for appending, and the regular-file test keeps out pipes, devices
  // and sockets.
  if (file_flags < 0 || (file_flags & O_APPEND) != 0 ||
      ::fstat(file_descriptor, &file_info) != 0 || !S_ISREG(file_info.st_mode)) {
    return FailWith(kSocketErrorInvalidArgument);
  }
  TQnSocketUse use(*sockets_, socket);
  if (!use) return FailWith(kSocketErrorNotSocket);
  if (!splice_pipe.Open()) return FailWithErrno();

  ssize_t received;
  do {
    // Asks for no more than the empty pipe can hold: with a count of 3 MiB and a pipe of 1 MiB, at
    // most 1 MiB comes in per call.
    received = ::splice(use.fd(), nullptr, splice_pipe.WriteEnd(), nullptr,
                        static_cast<size_t>(std::min(count, splice_pipe.Capacity())),
                        SPLICE_F_MOVE);
  } while (received < 0 && errno == EINTR);
  // Nothing has entered the pipe at this point, so it is still empty and can be kept.
  if (received < 0) return FailWithErrno();

  ssize_t left = received;
  while (left > 0) {
    const ssize_t written = ::splice(splice_pipe.ReadEnd(), nullptr, file_descriptor, nullptr,
                                     static_cast<size_t>(left), SPLICE_F_MOVE);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      // Saved before Discard, whose close calls may change errno. A result of 0 sets no errno, so
      // EIO stands in to keep `file_error` from reading as no error.
      file_error = written < 0 ? errno : EIO;
      // Received bytes are still in the pipe. Left there, they would be written into the file of
      // the next transfer on this thread.
      splice_pipe.Discard();
      return kSocketError;
    }
    left -= written;
  }
  return received;
}

// --- names ---------------------------------------------------------------------

std::string TQnStackPosix::HostToAddress(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* answer = nullptr;
  int result = ::getaddrinfo(name.c_str(), nullptr, &hints, &answer);
  if (result != 0) {
    SetLastSocketError(SocketErrorFromLookup(result, errno));
    ThrowSocketError(LastSocketError());
  }
  // Only the first IPv4 address is used. It is turned into a string before the list that holds it
  // is freed.
  std::string address = TextOf(reinterpret_cast<sockaddr_in*>(answer->ai_addr)->sin_addr);
  ::freeaddrinfo(answer);
  return address;
}

std::string TQnStackPosix::LocalHostName() {
  // Zero-filled, with the last byte withheld from gethostname, so that a cut-off name is still
  // terminated.
  char name[250] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

std::string TQnStackPosix::AddressToHost(const std::string& address) {
  sockaddr_in native = MakeAddress(TextToAddressValue(address), 0);
  char host[NI_MAXHOST];
  // NI_NAMEREQD makes an address without a name fail; otherwise the dotted text would come back as
  // if it were a host name.
  int result = ::getnameinfo(reinterpret_cast<sockaddr*>(&native), sizeof native, host,
                             sizeof host, nullptr, 0, NI_NAMEREQD);
  if (result != 0) {
    SetLastSocketError(SocketErrorFromLookup(result, errno));
    ThrowSocketError(LastSocketError());
  }
  return host;
}

// Accepts a service name or a number. The services database is asked first, for any protocol, and
// text it does not know is read as a number, so "8080" gives 8080 unless a service has that name.
int TQnStackPosix::ServiceToPort(const std::string& name) {
  servent entry;
  servent* found = nullptr;
  // Holds the strings that `entry` points to, so it must outlive every use of `found`.
  char buffer[4096];
  if (::getservbyname_r(name.c_str(), nullptr, &entry, buffer, sizeof buffer, &found) == 0 &&
      found != nullptr)
    return ntohs(static_cast<uint16_t>(found->s_port));
  try {
    return StrToInt(name);
  } catch (const EConvertError&) {
    // Callers thus see one exception for a bad service, not the conversion error of the fallback.
    throw EQnInvalidServiceName(StrFormat("%s is not a valid service.", name.c_str()));
  }
}

// Lists the official name first, then its aliases. An unknown port gives an empty list, not an
// error.
std::unique_ptr<TStringList> TQnStackPosix::PortToServices(int port) {
  auto services = std::make_unique<TStringList>();
  servent entry;
  servent* found = nullptr;
  char buffer[4096];
  if (::getservbyport_r(htons(static_cast<uint16_t>(port)), nullptr, &entry, buffer,
                        sizeof buffer, &found) == 0 &&
      found != nullptr) {
    services->Add(found->s_name);
    for (char** alias = found->s_aliases; *alias != nullptr; ++alias) services->Add(*alias);
  }
  return services;
}

// --- byte order, errors, addresses ---------------------------------------------

uint16_t TQnStackPosix::HostToNet16(uint16_t value) { return htons(value); }
uint16_t TQnStackPosix::NetToHost16(uint16_t value) { return ntohs(value); }
uint32_t TQnStackPosix::HostToNet32(uint32_t value) { return htonl(value); }
uint32_t TQnStackPosix::NetToHost32(uint32_t value) { return ntohl(value); }

std::string TQnStackPosix::ErrorText(int number) {
  if (number == kSocketErrorHostNotFound)
    return StrFormat("Socket Error # %d\r\n%s", number, "Host not found.");
  return TQnStack::ErrorText(number);
}

// Reads back the number that FailWith and the lookups store, so it is meaningful only after a call
// that failed.
int TQnStackPosix::LastSocketError() { return ThreadSocketError(); }

std::string TQnStackPosix::AddressToText(const TQnAddressBytes& address) {
  return DottedText(address.data());
}

void TQnStackPosix::TextToAddress(std::string_view text, TQnAddressBytes& address) {
  // A copy, because CutToken consumes the text from the front, one part for each byte.
  std::string rest(text);
  // A part that is not a number makes StrToInt raise, and the bytes before it have then already
  // been written to `address`.
  for (uint8_t& byte : address) byte = static_cast<uint8_t>(StrToInt(CutToken(rest, ".")) & 0xFF);
}
