/*
 * Turns an error's runtime type into a readable class name and composes the message of the socket
 * library error.
 */
#include "platform/exceptions.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

std::string ErrorClassName(const std::exception& error) {
  const char* mangled = typeid(error).name();
  int status = 0;
  // __cxa_demangle returns memory obtained with malloc, so the holder must release it with
  // std::free and not with delete.
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

EQnWS2StubError::EQnWS2StubError(int error_number, const std::string& text,
                                 const std::string& system_message)
    : EQnException(error_number == 0 ? text : text + ": " + system_message),
      win32_error_(error_number),
      win32_error_message_(system_message),
      title_(text) {}
