/*
 * Passes the stack's calls on to one target stack that the wrapper owns. Arguments go through
 * unchanged, references and pointers included, so the target writes straight into the caller's
 * variables, and its results and exceptions come back untouched. The wrapper keeps no sockets,
 * addresses or error numbers of its own; the target is its only state. A derived class overrides
 * single calls and leaves the others to reach the target through the methods here.
 */
#include "stack/stack_wrapper.h"

#include <utility>

#include "stack/stack_posix.h"

// The null test comes before the move, so a null or omitted `target` is replaced by a new
// TQnStackPosix and target_ is set in both cases. The methods below rely on that and dereference
// it without a check.
TQnStackWrapper::TQnStackWrapper(std::unique_ptr<TQnStack> target)
    : target_(target ? std::move(target) : std::make_unique<TQnStackPosix>()) {}

// Destroys the target along with the wrapper; with the default target this closes the sockets
// still open in it, so their values must not be used afterwards.
TQnStackWrapper::~TQnStackWrapper() = default;

void TQnStackWrapper::RefreshLocalAddresses() { target_->RefreshLocalAddresses(); }
std::string TQnStackWrapper::FirstLocalAddress() { return target_->FirstLocalAddress(); }
TStringList TQnStackWrapper::LocalAddressList() { return target_->LocalAddressList(); }

// The value returned is the target's own. With TQnStackPosix it is an entry of that object's
// table, so it has a meaning only in calls that reach the same target.
TQnSocket TQnStackWrapper::SocketOpen(int family, int socket_type, int protocol) {
  return target_->SocketOpen(family, socket_type, protocol);
}

// An address the target cannot convert raises out of this call, for example EConvertError from
// TQnStackPosix, instead of giving an error result.
int TQnStackWrapper::SocketBind(TQnSocket socket, int family, const std::string& address,
                                int port) {
  return target_->SocketBind(socket, family, address, port);
}

int TQnStackWrapper::SocketConnect(TQnSocket socket, int family, const std::string& address,
                                   int port) {
  return target_->SocketConnect(socket, family, address, port);
}

int TQnStackWrapper::SocketListen(TQnSocket socket, int queue_length) {
  return target_->SocketListen(socket, queue_length);
}

TQnSocket TQnStackWrapper::SocketAccept(TQnSocket socket, std::string& address, int& port) {
  return target_->SocketAccept(socket, address, port);
}

int TQnStackWrapper::SocketReceive(TQnSocket socket, void* buffer, int length, int flags) {
  return target_->SocketReceive(socket, buffer, length, flags);
}

int TQnStackWrapper::SocketSend(TQnSocket socket, const void* buffer, int length, int flags) {
  return target_->SocketSend(socket, buffer, length, flags);
}

int TQnStackWrapper::SocketReceiveFrom(TQnSocket socket, void* buffer, int length, int flags,
                                       std::string& address, int& port) {
  return target_->SocketReceiveFrom(socket, buffer, length, flags, address, port);
}

int TQnStackWrapper::SocketSendTo(TQnSocket socket, const void* buffer, int length, int flags,
                                  const std::string& address, int port) {
  return target_->SocketSendTo(socket, buffer, length, flags, address, port);
}

int TQnStackWrapper::SocketShutdown(TQnSocket socket, int direction) {
  return target_->SocketShutdown(socket, direction);
}

int TQnStackWrapper::SocketClose(TQnSocket socket) { return target_->SocketClose(socket); }

int TQnStackWrapper::SocketSetOption(TQnSocket socket, int level, int option,
                                     const void* value, int length) {
  return target_->SocketSetOption(socket, level, option, value, length);
}

// `length` is passed by reference, so a size the target stores in it reaches the caller directly.
int TQnStackWrapper::SocketGetOption(TQnSocket socket, int level, int option, void* buffer,
                                     int& length) {
  return target_->SocketGetOption(socket, level, option, buffer, length);
}

// The target gets the caller's own `wake` object by reference, not a copy, so a signal given by
// another thread is seen during the wait.
int TQnStackWrapper::SocketWaitReadable(TQnSocket socket, const TWakeSignal& wake,
                                        int timeout) {
  return target_->SocketWaitReadable(socket, wake, timeout);
}

int TQnStackWrapper::SocketSelect(std::vector<TQnSocket>* read_list,
                                  std::vector<TQnSocket>* write_list,
                                  std::vector<TQnSocket>* error_list, int timeout) {
  return target_->SocketSelect(read_list, write_list, error_list, timeout);
}

void TQnStackWrapper::SocketPeerName(TQnSocket socket, int& family, std::string& address,
                                     int& port) {
  target_->SocketPeerName(socket, family, address, port);
}

void TQnStackWrapper::SocketLocalName(TQnSocket socket, int& family, std::string& address,
                                      int& port) {
  target_->SocketLocalName(socket, family, address, port);
}

// Runs wholly inside the target. Whatever calls the target makes on itself go to its own methods,
// so a derived class that overrides SocketSend does not change what happens here; it must override
// this method as well.
int64_t TQnStackWrapper::TransmitWholeFile(TQnSocket socket, int file_descriptor,
                                           int64_t offset, int64_t count) {
  return target_->TransmitWholeFile(socket, file_descriptor, offset, count);
}

// As with TransmitWholeFile, an override of SocketReceive is not consulted. `file_error` is
// written by the target alone.
int64_t TQnStackWrapper::ReceiveIntoFile(TQnSocket socket, int file_descriptor, int64_t count,
                                         int& file_error) {
  return target_->ReceiveIntoFile(socket, file_descriptor, count, file_error);
}

std::string TQnStackWrapper::HostToAddress(const std::string& name) {
  return target_->HostToAddress(name);
}
std::string TQnStackWrapper::LocalHostName() { return target_->LocalHostName(); }
std::string TQnStackWrapper::AddressToHost(const std::string& address) {
  return target_->AddressToHost(address);
}
int TQnStackWrapper::ServiceToPort(const std::string& name) {
  return target_->ServiceToPort(name);
}
std::unique_ptr<TStringList> TQnStackWrapper::PortToServices(int port) {
  return target_->PortToServices(port);
}

uint16_t TQnStackWrapper::HostToNet16(uint16_t value) { return target_->HostToNet16(value); }
uint16_t TQnStackWrapper::NetToHost16(uint16_t value) { return target_->NetToHost16(value); }
uint32_t TQnStackWrapper::HostToNet32(uint32_t value) { return target_->HostToNet32(value); }
uint32_t TQnStackWrapper::NetToHost32(uint32_t value) { return target_->NetToHost32(value); }

std::string TQnStackWrapper::ErrorText(int number) { return target_->ErrorText(number); }
// Asks the target, not the wrapper. A number recorded by Fail in a derived class is therefore seen
// only because the target reads the same per-thread value that SetLastSocketError writes.
int TQnStackWrapper::LastSocketError() { return target_->LastSocketError(); }

std::string TQnStackWrapper::AddressToText(const TQnAddressBytes& address) {
  return target_->AddressToText(address);
}
void TQnStackWrapper::TextToAddress(std::string_view text, TQnAddressBytes& address) {
  target_->TextToAddress(text, address);
}
