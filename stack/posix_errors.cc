/*
 * Two switches turn C library error codes into Windows Sockets numbers. SocketErrorFromLookup
 * handles the result of a name look-up and hands over to SocketErrorFromErrno for EAI_SYSTEM
 * alone, where the real cause is in errno. Neither function reads errno itself, so the caller must
 * save it before another library call can overwrite it.
 */
#include "stack/posix_errors.h"

#include <netdb.h>

#include <cerrno>

#include "stack/stack.h"

int SocketErrorFromErrno(int error) {
  switch (error) {
    case EINTR: return kSocketErrorInterrupted;
    case EBADF: return kSocketErrorBadHandle;
    case EACCES:
    case EPERM: return kSocketErrorAccessDenied;
    case EFAULT: return kSocketErrorBadAddress;
    case EINVAL: return kSocketErrorInvalidArgument;
    // The limit per process and the limit of the whole system both become 10024, so a caller
    // cannot tell them apart afterwards.
    case EMFILE:
    case ENFILE: return kSocketErrorTooManyOpenFiles;
    case EAGAIN: return kSocketErrorWouldBlock;  // EWOULDBLOCK is the same value
    case EINPROGRESS: return kSocketErrorInProgress;
    case EALREADY: return kSocketErrorAlreadyInProgress;
    case ENOTSOCK: return kSocketErrorNotSocket;
    case EDESTADDRREQ: return kSocketErrorDestinationRequired;
    case EMSGSIZE: return kSocketErrorMessageTooLong;
    case EPROTOTYPE: return kSocketErrorProtocolWrongType;
    case ENOPROTOOPT: return kSocketErrorBadProtocolOption;
    case EPROTONOSUPPORT: return kSocketErrorProtocolNotSupported;
    case ESOCKTNOSUPPORT: return kSocketErrorSocketTypeNotSupported;
    case EOPNOTSUPP: return kSocketErrorOperationNotSupported;  // ENOTSUP is the same value
    case EPFNOSUPPORT: return kSocketErrorProtocolFamilyNotSupported;
    case EAFNOSUPPORT: return kSocketErrorAddressFamilyNotSupported;
    case EADDRINUSE: return kSocketErrorAddressInUse;
    case EADDRNOTAVAIL: return kSocketErrorAddressNotAvailable;
    case ENETDOWN: return kSocketErrorNetworkDown;
    case ENETUNREACH: return kSocketErrorNetworkUnreachable;
    case ENETRESET: return kSocketErrorNetworkReset;
    case ECONNABORTED: return kSocketErrorConnectionAborted;
    case ECONNRESET: return kSocketErrorConnectionReset;
    case ENOBUFS:
    case ENOMEM: return kSocketErrorNoBufferSpace;
    case EISCONN: return kSocketErrorIsConnected;
    case ENOTCONN: return kSocketErrorNotConnected;
    case EPIPE:
    case ESHUTDOWN: return kSocketErrorShutdown;
    case ETOOMANYREFS: return kSocketErrorTooManyReferences;
    case ETIMEDOUT: return kSocketErrorTimedOut;
    case ECONNREFUSED: return kSocketErrorConnectionRefused;
    case ELOOP: return kSocketErrorTooManyLinks;
    case ENAMETOOLONG: return kSocketErrorNameTooLong;
    case EHOSTDOWN: return kSocketErrorHostDown;
    case EHOSTUNREACH: return kSocketErrorHostUnreachable;
    case ENOTEMPTY: return kSocketErrorNotEmpty;
    // Also taken for 0, which stays 0.
    default: return error;
  }
}

int SocketErrorFromLookup(int lookup_error, int saved_errno) {
  switch (lookup_error) {
    // The two names under #ifdef are not defined by every C library; where they exist they join
    // EAI_NONAME and give 11001.
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
      return kSocketErrorHostNotFound;
    case EAI_AGAIN: return kSocketErrorTryAgain;
    case EAI_MEMORY: return kSocketErrorNoBufferSpace;
    // With ECONNREFUSED saved this gives 10061; an errno without a case above comes back
    // unchanged.
    case EAI_SYSTEM: return SocketErrorFromErrno(saved_errno);
    // A lookup_error of 0 would end here as well, so call this only after a failure.
    default: return kSocketErrorNoRecovery;
  }
}
