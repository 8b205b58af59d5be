#ifndef QNT_PLATFORM_EXCEPTIONS_H_
#define QNT_PLATFORM_EXCEPTIONS_H_

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

// The error tree. Every error the network and server layers raise is an
// EQnException carrying a fixed English message; errors of the platform stand-ins
// (conversion, streams, lists) derive from TPlatformError (std::runtime_error).

// Declares an error class that only carries its message.
#define QN_DECLARE_ERROR(Name, Base) \
  class Name : public Base {         \
   public:                           \
    using Base::Base;                \
  }

// The platform's root error class.
using TPlatformError = std::runtime_error;

class EQnException : public std::runtime_error {
 public:
  explicit EQnException(const std::string& message) : std::runtime_error(message) {}
};

// The readable class name of an error, e.g. "EQnSocketError" (for reports that
// name the error's class).
std::string ErrorClassName(const std::exception& error);

// --- platform stand-ins -----------------------------------------------------
QN_DECLARE_ERROR(EConvertError, TPlatformError);  // "'%s' is not a valid integer value"
QN_DECLARE_ERROR(EListError, TPlatformError);     // "List index out of bounds (%d)"
QN_DECLARE_ERROR(EStreamError, TPlatformError);
QN_DECLARE_ERROR(EFOpenError, EStreamError);          // "Cannot open file "%s". %s"
QN_DECLARE_ERROR(EFCreateError, EStreamError);        // "Cannot create file "%s". %s"
QN_DECLARE_ERROR(EReadError, EStreamError);           // "Stream read error"
QN_DECLARE_ERROR(EWriteError, EStreamError);          // "Stream write error"

// --- silent errors: a session ends on them without a report to the operator --
QN_DECLARE_ERROR(EQnSilentException, EQnException);
QN_DECLARE_ERROR(EQnConnClosedGracefully, EQnSilentException);

// --- socket stack -----------------------------------------------------------
// A failed socket call; carries the error number (Windows Sockets numbering).
class EQnSocketError : public EQnException {
 public:
  EQnSocketError(int error_number, const std::string& message)
      : EQnException(message), error_number_(error_number) {}
  int ErrorNumber() const { return error_number_; }

 private:
  int error_number_;
};
QN_DECLARE_ERROR(EQnInvalidSocket, EQnException);  // "Cannot allocate socket."

// A failed load or call of the platform socket library. Its message is the text,
// or the text, ": " and the system message for a non-zero number.
class EQnWS2StubError : public EQnException {
 public:
  EQnWS2StubError(int error_number, const std::string& text,
                  const std::string& system_message);
  int Win32Error() const { return win32_error_; }
  const std::string& Win32ErrorMessage() const { return win32_error_message_; }
  const std::string& Title() const { return title_; }

 private:
  int win32_error_;
  std::string win32_error_message_;
  std::string title_;
};
QN_DECLARE_ERROR(EQnStackError, EQnException);
QN_DECLARE_ERROR(EQnStackInitializationFailed, EQnStackError);
QN_DECLARE_ERROR(EQnStackSetSizeExceeded, EQnStackError);  // "Set Size Exceeded."
QN_DECLARE_ERROR(EQnInvalidServiceName, EQnException);     // "%s is not a valid service."

// --- socket handles ---------------------------------------------------------
QN_DECLARE_ERROR(EQnSocketHandleError, EQnException);
QN_DECLARE_ERROR(EQnCouldNotBindSocket, EQnSocketHandleError);
QN_DECLARE_ERROR(EQnCanNotBindPortInRange, EQnSocketHandleError);
QN_DECLARE_ERROR(EQnInvalidPortRange, EQnSocketHandleError);

// --- connections ------------------------------------------------------------
QN_DECLARE_ERROR(EQnTCPConnectionError, EQnException);
QN_DECLARE_ERROR(EQnNotEnoughDataInBuffer, EQnTCPConnectionError);
QN_DECLARE_ERROR(EQnNoDataToRead, EQnTCPConnectionError);
QN_DECLARE_ERROR(EQnNotConnected, EQnTCPConnectionError);
QN_DECLARE_ERROR(EQnFileNotFound, EQnTCPConnectionError);
QN_DECLARE_ERROR(EQnReadTimeout, EQnException);
QN_DECLARE_ERROR(EQnReadLnMaxLineLengthExceeded, EQnException);

// A reply whose code the caller did not expect; carries that code.
class EQnProtocolReplyError : public EQnException {
 public:
  EQnProtocolReplyError(int reply_error_code, const std::string& message)
      : EQnException(message), reply_error_code_(reply_error_code) {}
  int ReplyErrorCode() const { return reply_error_code_; }

 private:
  int reply_error_code_;
};
QN_DECLARE_ERROR(EQnClosedSocket, EQnException);      // "Disconnected."
QN_DECLARE_ERROR(EQnConnectTimeout, EQnException);    // "Connect timed out."
QN_DECLARE_ERROR(EQnConnectException, EQnException);
QN_DECLARE_ERROR(EQnAlreadyConnected, EQnException);  // "Already connected."
// A TLS certificate or key that cannot be used, or a TLS handshake that failed.
QN_DECLARE_ERROR(EQnTLSError, EQnException);

// --- threads and servers ----------------------------------------------------
QN_DECLARE_ERROR(EQnThreadException, EQnException);
QN_DECLARE_ERROR(EQnThreadTerminateAndWaitFor, EQnThreadException);
QN_DECLARE_ERROR(EQnThreadMgrError, EQnException);
QN_DECLARE_ERROR(EQnThreadClassNotSpecified, EQnThreadMgrError);
QN_DECLARE_ERROR(EQnTCPServerError, EQnException);
QN_DECLARE_ERROR(EQnNoExecuteSpecified, EQnTCPServerError);
QN_DECLARE_ERROR(EQnTerminateThreadTimeout, EQnTCPServerError);

// --- FTP service ------------------------------------------------------------
QN_DECLARE_ERROR(EQnFTPServerException, EQnException);
QN_DECLARE_ERROR(EQnFTPServerNoOnListDirectory, EQnFTPServerException);
QN_DECLARE_ERROR(EQnInvalidFTPListingFormat, EQnException);

// --- proxy client (never enabled by this program) ----------------------------
QN_DECLARE_ERROR(EQnSocksError, EQnSocketError);

#endif  // QNT_PLATFORM_EXCEPTIONS_H_
