#ifndef QNT_STACK_STACK_WRAPPER_H_
#define QNT_STACK_STACK_WRAPPER_H_

#include <memory>

#include "stack/stack.h"

// A stack that forwards every operation to another one. Tests derive from it
// and override the calls they want to fail or shorten, for example:
//
//   class ResettingStack : public TQnStackWrapper {
//     int SocketSend(TQnSocket, const void*, int, int) override {
//       return Fail(kSocketErrorConnectionReset);
//     }
//   };
//
// and install it with TQnScopedStackClass. Thread-safe as far as the target is.
class TQnStackWrapper : public TQnStack {
 public:
  // Forwards to `target`, which it owns (by default a new TQnStackPosix).
  explicit TQnStackWrapper(std::unique_ptr<TQnStack> target = nullptr);
  ~TQnStackWrapper() override;

  TQnStack& Target() const { return *target_; }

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
  std::string ErrorText(int number) override;
  int LastSocketError() override;
  std::string AddressToText(const TQnAddressBytes& address) override;
  void TextToAddress(std::string_view text, TQnAddressBytes& address) override;

 protected:
  // Makes LastSocketError report `number` on this thread and gives -1: the
  // result of a call that failed with that number.
  static int Fail(int number) {
    SetLastSocketError(number);
    return kSocketError;
  }

 private:
  std::unique_ptr<TQnStack> target_;
};

#endif  // QNT_STACK_STACK_WRAPPER_H_
