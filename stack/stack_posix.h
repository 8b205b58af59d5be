#ifndef QNT_STACK_STACK_POSIX_H_
#define QNT_STACK_STACK_POSIX_H_

#include <sys/socket.h>

#include <memory>
#include <mutex>

#include "stack/stack.h"

class TQnSocketTable;

// The stack over BSD sockets: IPv4 and IPv6, blocking calls, no SIGPIPE, errno mapped
// onto the Windows Sockets numbering, signals' interruptions retried. Socket
// values are entries of a table of its own (see TQnStack on closing from
// another thread); select waits with poll(), so any descriptor number works.
class TQnStackPosix : public TQnStack {
 public:
  TQnStackPosix();
  // Closes every socket still open.
  ~TQnStackPosix() override;

  void RefreshLocalAddresses() override;
  std::string FirstLocalAddress() override;
  TStringList LocalAddressList() override;
  TQnSocket SocketOpen(int family, int socket_type, int protocol) override;
  int SocketBind(TQnSocket socket, int family, const std::string& address, int port) override;
  int SocketConnect(TQnSocket socket, int family, const std::string& address,
                    int port) override;
  int SocketListen(TQnSocket socket, int queue_length) override;
  TQnSocket SocketAccept(TQnSocket socket, std::string& address, int& port) override;
  int SocketReceive(TQnSocket socket, void* buffer, int length, int flags) override;
  int SocketSend(TQnSocket socket, const void* buffer, int length, int flags) override;
  int SocketReceiveFrom(TQnSocket socket, void* buffer, int length, int flags,
                        std::string& address, int& port) override;
  int SocketSendTo(TQnSocket socket, const void* buffer, int length, int flags,
                   const std::string& address, int port) override;
  int SocketShutdown(TQnSocket socket, int direction) override;
  int SocketClose(TQnSocket socket) override;
  int SocketSetOption(TQnSocket socket, int level, int option, const void* value,
                      int length) override;
  int SocketGetOption(TQnSocket socket, int level, int option, void* buffer,
                      int& length) override;
  int SocketWaitReadable(TQnSocket socket, const TWakeSignal& wake, int timeout) override;
  int SocketSelect(std::vector<TQnSocket>* read_list, std::vector<TQnSocket>* write_list,
                   std::vector<TQnSocket>* error_list, int timeout) override;
  void SocketPeerName(TQnSocket socket, int& family, std::string& address,
                      int& port) override;
  void SocketLocalName(TQnSocket socket, int& family, std::string& address,
                       int& port) override;
  int64_t TransmitWholeFile(TQnSocket socket, int file_descriptor, int64_t offset,
                            int64_t count) override;
  int64_t ReceiveIntoFile(TQnSocket socket, int file_descriptor, int64_t count,
                          int& file_error) override;
  std::string HostToAddress(const std::string& name) override;
  std::string LocalHostName() override;
  std::string AddressToHost(const std::string& address) override;
  int ServiceToPort(const std::string& name) override;
  std::unique_ptr<TStringList> PortToServices(int port) override;
  uint16_t HostToNet16(uint16_t value) override;
  uint16_t NetToHost16(uint16_t value) override;
  uint32_t HostToNet32(uint32_t value) override;
  uint32_t NetToHost32(uint32_t value) override;
  // Adds "Host not found." for 11001 to the common table.
  std::string ErrorText(int number) override;
  int LastSocketError() override;
  std::string AddressToText(const TQnAddressBytes& address) override;
  void TextToAddress(std::string_view text, TQnAddressBytes& address) override;

 private:
  using TNameCall = int (*)(int, sockaddr*, socklen_t*);
  // Fills `native` with `address` (text of `family`; empty is the wildcard when
  // `empty_is_any`) and `port`, and gives its length, or 0 for a family the
  // stack does not know. Raises EConvertError for an address of neither form
  // (an IPv4 text is converted before the family is looked at).
  socklen_t NativeAddress(int family, const std::string& address, int port, bool empty_is_any,
                          sockaddr_storage& native);
  // One end's name of `socket` through `call` (getpeername or getsockname).
  void SocketName(TQnSocket socket, TNameCall call, int& family, std::string& address, int& port);
  // Record `number` (or errno's counterpart) as this thread's error; give -1.
  static int FailWith(int number);
  static int FailWithErrno();

  std::unique_ptr<TQnSocketTable> sockets_;
  std::mutex local_address_mutex_;
  std::unique_ptr<TStringList> local_address_cache_;  // guarded by local_address_mutex_
};

#endif  // QNT_STACK_STACK_POSIX_H_
