#ifndef QNT_STACK_STACK_H_
#define QNT_STACK_STACK_H_

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/string_list.h"
#include "platform/wake_signal.h"

// The socket stack: the one object through which the system reaches TCP/IP
// sockets. Addresses are text: IPv4 in dotted decimal, IPv6 as RFC 5952 writes
// it ("::1"); ports are integers in host order, error numbers follow the Windows
// Sockets numbering whatever lies below, and callers pass the Windows values of
// the platform constants.

// A socket as the stack hands it out. It is the stack's own identifier, not a
// system descriptor: it is never handed out twice, so a thread still holding
// the value of a closed socket can never reach a socket opened later.
using TQnSocket = int32_t;
constexpr TQnSocket kInvalidSocket = -1;  // "no socket"
constexpr int kSocketError = -1;          // the failure result of every call

// An IPv4 address in binary form: 4 bytes, network order (byte 0 is the first
// number of the dotted text).
using TQnAddressBytes = std::array<uint8_t, 4>;

// Platform constants, Windows values; the stack maps them.
constexpr int kAddressFamilyInet = 2;
constexpr int kAddressFamilyInet6 = 23;
constexpr int kSocketTypeStream = 1;
constexpr int kSocketTypeDatagram = 2;
constexpr int kProtocolDefault = 0;
constexpr int kLevelSocket = 65535;      // socket-level options
constexpr int kOptionReuseAddress = 4;   //   at kLevelSocket
constexpr int kOptionKeepAlive = 8;      //   at kLevelSocket
constexpr int kOptionOutOfBandInline = 0x0100;  //   at kLevelSocket: urgent data stays inline
constexpr int kOptionSendBuffer = 0x1001;     //   at kLevelSocket
constexpr int kOptionReceiveBuffer = 0x1002;  //   at kLevelSocket
// At kLevelSocket: the longest a blocking send / receive waits for progress, in
// milliseconds (0: no limit). A call that moved nothing in that time fails with
// kSocketErrorWouldBlock; one that moved some bytes returns their count.
constexpr int kOptionSendTimeout = 0x1005;
constexpr int kOptionReceiveTimeout = 0x1006;
constexpr int kOptionError = 0x1007;     //   at kLevelSocket, read only
constexpr int kLevelTcp = 6;             // TCP options
constexpr int kOptionNoDelay = 1;        //   at kLevelTcp
constexpr int kOptionCork = 0x7001;      //   at kLevelTcp; no Windows value, this stack's own
// At kLevelTcp: the longest bytes already sent may go unacknowledged by the
// peer, a closed receive window included, in milliseconds (0: the system's
// own retry rules); then the connection fails, and a blocked send with it
// (kSocketErrorTimedOut). No Windows value, this stack's own.
constexpr int kOptionUserTimeout = 0x7002;
// At kLevelTcp, set only: acknowledges what has arrived at once and leaves the
// delayed acknowledgement until the connection next sends. No Windows value,
// this stack's own.
constexpr int kOptionQuickAck = 0x7003;
// At kLevelTcp: the congestion control of this connection, by the name the
// system gives it (set: the name's characters, without a terminating zero;
// read: the name, padded with zeros). A name the system does not offer fails.
// No Windows value, this stack's own.
constexpr int kOptionCongestionControl = 0x7004;
constexpr int kShutdownReceive = 0;
constexpr int kShutdownSend = 1;
constexpr int kShutdownBoth = 2;
// Receive/send flags (the same bits on both platforms).
constexpr int kMessageOutOfBand = 1;
constexpr int kMessagePeek = 2;

// SocketSelect: the time-out that waits without limit, and the most sockets
// one list may hold.
constexpr int kSelectNoLimit = -2;
constexpr int kSelectSetSize = 64;

// Error numbers (Windows Sockets numbering).
constexpr int kSocketErrorInterrupted = 10004;
constexpr int kSocketErrorBadHandle = 10009;
constexpr int kSocketErrorAccessDenied = 10013;
constexpr int kSocketErrorBadAddress = 10014;
constexpr int kSocketErrorInvalidArgument = 10022;
constexpr int kSocketErrorTooManyOpenFiles = 10024;
constexpr int kSocketErrorWouldBlock = 10035;
constexpr int kSocketErrorInProgress = 10036;
constexpr int kSocketErrorAlreadyInProgress = 10037;
constexpr int kSocketErrorNotSocket = 10038;
constexpr int kSocketErrorDestinationRequired = 10039;
constexpr int kSocketErrorMessageTooLong = 10040;
constexpr int kSocketErrorProtocolWrongType = 10041;
constexpr int kSocketErrorBadProtocolOption = 10042;
constexpr int kSocketErrorProtocolNotSupported = 10043;
constexpr int kSocketErrorSocketTypeNotSupported = 10044;
constexpr int kSocketErrorOperationNotSupported = 10045;
constexpr int kSocketErrorProtocolFamilyNotSupported = 10046;
constexpr int kSocketErrorAddressFamilyNotSupported = 10047;
constexpr int kSocketErrorAddressInUse = 10048;
constexpr int kSocketErrorAddressNotAvailable = 10049;
constexpr int kSocketErrorNetworkDown = 10050;
constexpr int kSocketErrorNetworkUnreachable = 10051;
constexpr int kSocketErrorNetworkReset = 10052;
constexpr int kSocketErrorConnectionAborted = 10053;
constexpr int kSocketErrorConnectionReset = 10054;
constexpr int kSocketErrorNoBufferSpace = 10055;
constexpr int kSocketErrorIsConnected = 10056;
constexpr int kSocketErrorNotConnected = 10057;
constexpr int kSocketErrorShutdown = 10058;
constexpr int kSocketErrorTooManyReferences = 10059;
constexpr int kSocketErrorTimedOut = 10060;
constexpr int kSocketErrorConnectionRefused = 10061;
constexpr int kSocketErrorTooManyLinks = 10062;
constexpr int kSocketErrorNameTooLong = 10063;
constexpr int kSocketErrorHostDown = 10064;
constexpr int kSocketErrorHostUnreachable = 10065;
constexpr int kSocketErrorNotEmpty = 10066;
constexpr int kSocketErrorHostNotFound = 11001;
constexpr int kSocketErrorTryAgain = 11002;   // name server did not answer
constexpr int kSocketErrorNoRecovery = 11003;

// The abstract stack. One object serves every thread at once: its operations
// need no lock and may be called from any thread. Error numbers (LastSocketError,
// LastErrorNumber) are kept per thread.
//
// Unless an operation says otherwise it makes one system call, returns its
// result (-1 on failure, the number then in LastSocketError) and raises
// nothing; the caller tests the result with CheckResult. Every call on a socket
// that was closed (or never opened) fails with kSocketErrorNotSocket.
//
// Closing from another thread: SocketClose wakes, at once, every thread blocked
// on that socket. A blocked accept, connect or select then fails with
// kSocketErrorNotSocket; a blocked receive returns 0 (or data already
// received); a blocked send returns the bytes that went out before, or fails
// as a send after shutdown does (kSocketErrorShutdown). The system socket is
// freed when the last such call has returned; the value stays dead for good.
class TQnStack {
 public:
  TQnStack();
  TQnStack(const TQnStack&) = delete;
  TQnStack& operator=(const TQnStack&) = delete;
  virtual ~TQnStack();

  // A new stack made by the default stack class (SetDefaultStackClass); a
  // TQnStackPosix unless a test installed another. Raises what that raises.
  static std::unique_ptr<TQnStack> NewDefaultStack();

  // --- local addresses ------------------------------------------------------
  // Reloads the cache with every IPv4 address of the host's own name, in the
  // order of the look-up; raises EQnSocketError when the look-up fails.
  virtual void RefreshLocalAddresses() = 0;
  // Entry 0 of LocalAddressList; EListError when the host has none.
  virtual std::string FirstLocalAddress() = 0;
  // Refreshes the cache and gives a copy of it. Raises as RefreshLocalAddresses.
  virtual TStringList LocalAddressList() = 0;

  // --- sockets --------------------------------------------------------------
  // A new socket, or kInvalidSocket. Family kAddressFamilyInet or
  // kAddressFamilyInet6; type 1 (stream) or 2 (datagram). An IPv6 socket bound
  // to the wildcard also takes IPv4 peers, which it names by their dotted
  // addresses.
  virtual TQnSocket SocketOpen(int family, int socket_type, int protocol) = 0;
  // Binds to `address` (text of the socket's family; empty = any local address)
  // and `port` (0 = any free port). For IPv4 a part of `address` that is no
  // number raises EConvertError "'%s' is not a valid integer value"; for IPv6
  // text that is no IPv6 address raises EConvertError "'%s' is not a valid IPv6
  // address".
  virtual int SocketBind(TQnSocket socket, int family, const std::string& address,
                         int port) = 0;
  // Connects (blocking). `address` is converted as for SocketBind, but an empty
  // text is not special.
  virtual int SocketConnect(TQnSocket socket, int family, const std::string& address,
                            int port) = 0;
  virtual int SocketListen(TQnSocket socket, int queue_length) = 0;
  // Waits for one connection on a listening socket; the new socket, or
  // kInvalidSocket. Fills the peer's address and port.
  virtual TQnSocket SocketAccept(TQnSocket socket, std::string& address, int& port) = 0;
  // Byte count, 0 when the peer has closed, or -1.
  virtual int SocketReceive(TQnSocket socket, void* buffer, int length, int flags) = 0;
  // Byte count (possibly fewer than `length`) or -1. Never raises SIGPIPE.
  virtual int SocketSend(TQnSocket socket, const void* buffer, int length, int flags) = 0;
  virtual int SocketReceiveFrom(TQnSocket socket, void* buffer, int length, int flags,
                                std::string& address, int& port) = 0;
  virtual int SocketSendTo(TQnSocket socket, const void* buffer, int length, int flags,
                           const std::string& address, int port) = 0;
  // direction: kShutdownReceive, kShutdownSend or kShutdownBoth.
  virtual int SocketShutdown(TQnSocket socket, int direction) = 0;
  // Closes the socket; callable from any thread (see the class comment). The
  // value is dead afterwards: a second close fails with kSocketErrorNotSocket.
  virtual int SocketClose(TQnSocket socket) = 0;
  // Options by the Windows level and option numbers (kLevel..., kOption...);
  // an option the stack does not know fails with kSocketErrorBadProtocolOption.
  // The value is a 4-byte integer. SocketGetOption updates `length`.
  virtual int SocketSetOption(TQnSocket socket, int level, int option, const void* value,
                              int length) = 0;
  virtual int SocketGetOption(TQnSocket socket, int level, int option, void* buffer,
                              int& length) = 0;
  // Waits until a socket of the lists is ready: readable (data, the peer's
  // close, or for a listening socket a waiting connection), writable, or with
  // out-of-band data. A null list is absent. A list of more than kSelectSetSize
  // sockets raises EQnStackSetSizeExceeded "Set Size Exceeded." before waiting.
  // `timeout` in milliseconds, kSelectNoLimit = no limit; another negative
  // value, or no socket at all, fails with kSocketErrorInvalidArgument.
  // Returns the number of ready entries, 0 on time-out, or -1; each present
  // list is refilled with exactly its ready sockets (emptied on -1).
  virtual int SocketSelect(std::vector<TQnSocket>* read_list,
                           std::vector<TQnSocket>* write_list,
                           std::vector<TQnSocket>* error_list, int timeout) = 0;
  // Waits until `socket` is readable (as in SocketSelect) or `wake` is raised,
  // at most `timeout` ms (kSelectNoLimit: no limit). Returns 1 when the socket
  // is readable, 0 when the time ran out or `wake` is raised (the caller asks
  // the condition it waits for), -1 on failure, a socket closed meanwhile
  // included. `wake` stays raised.
  virtual int SocketWaitReadable(TQnSocket socket, const TWakeSignal& wake, int timeout) = 0;
  // The remote / local end of a socket (an IPv4 peer of an IPv6 socket as
  // kAddressFamilyInet and dotted text). Raise EQnSocketError on failure.
  virtual void SocketPeerName(TQnSocket socket, int& family, std::string& address,
                              int& port) = 0;
  virtual void SocketLocalName(TQnSocket socket, int& family, std::string& address,
                               int& port) = 0;

  // Sends `count` bytes of the open file `file_descriptor` from `offset`
  // (count -1: to the end of the file) in one blocking operation that loops
  // over short sends itself. Returns the bytes sent (fewer only when the file
  // ends early) or -1 with LastSocketError set. The caller keeps the file.
  virtual int64_t TransmitWholeFile(TQnSocket socket, int file_descriptor, int64_t offset,
                                    int64_t count) = 0;

  // Moves up to `count` (> 0) bytes that arrive on `socket` into the open file
  // `file_descriptor` at its current offset, which it advances, without passing
  // them through the caller's memory. Blocks, as SocketReceive does, until some
  // bytes arrive or the peer closes. Returns the bytes moved, 0 when the peer
  // has closed, or -1:
  //  - `file_error` 0: the receive failed (LastSocketError). With
  //    kSocketErrorInvalidArgument nothing was received: the file cannot be
  //    written this way (not a regular file, or opened to append).
  //  - `file_error` set to the system's error number: writing the file failed;
  //    the bytes received in that call and not written are lost, as with a
  //    failed write of a buffer.
  // The caller keeps the file.
  virtual int64_t ReceiveIntoFile(TQnSocket socket, int file_descriptor, int64_t count,
                                  int& file_error) = 0;

  // --- names ----------------------------------------------------------------
  // The first IPv4 address of the name's look-up; raises EQnSocketError
  // (11001 "Host not found." for a name that does not resolve).
  virtual std::string HostToAddress(const std::string& name) = 0;
  // The host's own name (not tested for failure).
  virtual std::string LocalHostName() = 0;
  // Reverse look-up of a dotted address; raises EQnSocketError on failure and
  // EConvertError for a part that is no number.
  virtual std::string AddressToHost(const std::string& address) = 0;
  // The port of a service name, or the name read as a number; raises
  // EQnInvalidServiceName "%s is not a valid service." otherwise.
  virtual int ServiceToPort(const std::string& name) = 0;
  // A new list (the caller's) of the port's service name and its aliases;
  // empty when the port has no service.
  virtual std::unique_ptr<TStringList> PortToServices(int port) = 0;

  // --- byte order -----------------------------------------------------------
  virtual uint16_t HostToNet16(uint16_t value) = 0;
  virtual uint16_t NetToHost16(uint16_t value) = 0;
  virtual uint32_t HostToNet32(uint32_t value) = 0;
  virtual uint32_t NetToHost32(uint32_t value) = 0;

  // --- errors ---------------------------------------------------------------
  // "Socket Error # %d\r\n%s" with the number and its text from the table of
  // socket error texts (empty text for a number not in it).
  virtual std::string ErrorText(int number);
  // The error number of this thread's last failed socket call.
  virtual int LastSocketError() = 0;

  // --- addresses ------------------------------------------------------------
  // The four bytes as unsigned decimal numbers joined by ".".
  virtual std::string AddressToText(const TQnAddressBytes& address) = 0;
  // Four parts of dotted text (a fifth and later part ignored), each read with
  // the shared integer conversion (EConvertError "'%s' is not a valid integer
  // value"), low 8 bits each. No name look-up.
  virtual void TextToAddress(std::string_view text, TQnAddressBytes& address) = 0;

  // --- non-virtual helpers --------------------------------------------------
  // False when `result` is not -1. Otherwise records LastSocketError in
  // LastErrorNumber and returns true when it is one of `ignored`; any other
  // number raises EQnSocketError (ThrowSocketError).
  bool CheckResult(int result, std::initializer_list<int> ignored = {});
  // This thread's number recorded by its last CheckResult of a failure.
  int LastErrorNumber() const;
  // Raises EQnSocketError with `number` and ErrorText(number).
  [[noreturn]] void ThrowSocketError(int number);
  // SocketOpen of `family`; EQnInvalidSocket "Cannot allocate socket." on
  // failure.
  TQnSocket NewSocket(int socket_type, int protocol, int family = kAddressFamilyInet);
  // "127.0.0.1" for "localhost" in any letter case; dotted text and IPv6
  // addresses unchanged; anything else through HostToAddress. Only the last
  // does a look-up.
  std::string ResolveToAddress(const std::string& host);
  // True for four "."-separated parts, each a whole number 0..255.
  bool IsDottedAddress(std::string_view text);
  // The family of the socket that reaches `address`: kAddressFamilyInet6 for
  // text with a ":" (no host name or dotted address has one), else
  // kAddressFamilyInet. Text only; it does not check the address.
  static int AddressFamilyOf(std::string_view address);
  // `text` as this stack writes IPv6 addresses (RFC 5952: lower case, the
  // longest run of zero groups as "::"), or empty when it is no IPv6 address.
  static std::string IPv6Text(std::string_view text);
  static bool IsIPv6Address(std::string_view text) { return !IPv6Text(text).empty(); }
  // TextToAddress as one value whose memory holds the bytes in network order.
  uint32_t TextToAddressValue(std::string_view text);

 protected:
  // Sets what LastSocketError reports on the calling thread; for stacks and
  // test stacks that fail a call themselves.
  static void SetLastSocketError(int number);
  static int ThreadSocketError();
};

// --- the process-wide instance ------------------------------------------------
// StackInstance lives while at least one network component does: the first
// AcquireStack creates it with NewDefaultStack, the last ReleaseStack frees it.
// Both may be called from any thread; they serialise on one lock that no socket
// call is made under.

// The stack, or null when no component holds it. Stable while the caller holds
// a use (AcquireStack / TQnStackUser).
TQnStack* StackInstance();
// The number of holders.
int StackUsers();
// Counts one more holder, creating the stack for the first. When creating it
// raises, the error passes on and no holder is counted.
void AcquireStack();
// Counts one holder fewer, freeing the stack with the last.
void ReleaseStack();

// One holder of the stack for the object's life (a network component keeps one
// as a member).
class TQnStackUser {
 public:
  TQnStackUser() { AcquireStack(); }
  ~TQnStackUser() { ReleaseStack(); }
  TQnStackUser(const TQnStackUser&) = delete;
  TQnStackUser& operator=(const TQnStackUser&) = delete;
  TQnStack& Stack() const { return *StackInstance(); }
};

// How NewDefaultStack makes a stack.
using TQnStackFactory = std::function<std::unique_ptr<TQnStack>()>;
// Installs `factory` (null: the POSIX stack) and returns the previous one. Takes
// effect when the next stack is created.
TQnStackFactory SetDefaultStackClass(TQnStackFactory factory);

// Installs a factory for its life and restores the previous one afterwards. For
// tests that put a stack of their own (a TQnStackWrapper) under the components
// they create. Raises std::logic_error when a stack is already held, since the
// factory would then not be used.
class TQnScopedStackClass {
 public:
  explicit TQnScopedStackClass(TQnStackFactory factory);
  ~TQnScopedStackClass();
  TQnScopedStackClass(const TQnScopedStackClass&) = delete;
  TQnScopedStackClass& operator=(const TQnScopedStackClass&) = delete;

 private:
  TQnStackFactory previous_;
};

#endif  // QNT_STACK_STACK_H_
