#ifndef QNT_STACK_POSIX_ERRORS_H_
#define QNT_STACK_POSIX_ERRORS_H_

// Translation of the system's error codes into the socket error numbering
// (Windows Sockets values) that the rest of the system compares against.

// The socket error number for an errno value; a value without counterpart is
// passed on unchanged (its error text is then empty).
int SocketErrorFromErrno(int error);
// The socket error number for a failed getaddrinfo/getnameinfo: a name that
// does not resolve (or has no IPv4 address) is 11001. `saved_errno` is used for
// EAI_SYSTEM.
int SocketErrorFromLookup(int lookup_error, int saved_errno);

#endif  // QNT_STACK_POSIX_ERRORS_H_
