#ifndef QNT_NET_TLS_CONTEXT_H_
#define QNT_NET_TLS_CONTEXT_H_

#include <memory>
#include <string>

// The server's TLS settings: one certificate (with its chain) and its private
// key, TLS 1.2 or newer, the TLS library's default ciphers at its default
// security level, session tickets and a session cache so that data
// connections can resume the control connection's session. Only sessions made
// on control connections are issued as tickets or kept in the cache. Every
// TQnIOHandlerTLS of the server is made over one context.
//
// Threads: made and configured on the owner's thread before the server
// listens; afterwards any number of handlers use it at once.
class TQnTLSContext {
 public:
  // Loads the PEM files (relative names against the working directory).
  // Raises EQnTLSError naming the file that is missing or cannot be read or
  // parsed, or naming both when the key does not belong to the certificate.
  TQnTLSContext(const std::string& certificate_file, const std::string& private_key_file);
  ~TQnTLSContext();
  TQnTLSContext(const TQnTLSContext&) = delete;
  TQnTLSContext& operator=(const TQnTLSContext&) = delete;

  // The library's context, for TQnIOHandlerTLS only (see net/tls_native.h).
  struct Native;
  Native& NativeContext() const { return *native_; }

 private:
  std::unique_ptr<Native> native_;
};

#endif  // QNT_NET_TLS_CONTEXT_H_
