#ifndef QNT_TESTS_FTP_TLS_TEST_SUPPORT_H_
#define QNT_TESTS_FTP_TLS_TEST_SUPPORT_H_

#include <openssl/ssl.h>

#include <string>

#include "net/tcp_client.h"

// A self-signed certificate and its key, made by the openssl program in a
// fresh temporary folder that goes away with the object.
class TestCertificate {
 public:
  TestCertificate();
  ~TestCertificate();
  TestCertificate(const TestCertificate&) = delete;
  TestCertificate& operator=(const TestCertificate&) = delete;

  std::string CertificateFile() const { return folder_ + "/cert.pem"; }
  std::string KeyFile() const { return folder_ + "/key.pem"; }
  // A second certificate's key: it does not match CertificateFile.
  std::string OtherKeyFile() const { return folder_ + "/other-key.pem"; }

 private:
  std::string folder_;
};

// The client side of TLS over the open socket of `connection` (not owned),
// blocking, every wait for the server limited to kWaitMs. The certificate is
// not checked: these tests make their own.
class TlsClient {
 public:
  // Runs the handshake, offering `session` for resumption when given.
  explicit TlsClient(TQnTCPClient& connection, SSL_SESSION* session = nullptr);
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  bool HandshakeDone() const { return handshake_done_; }
  // Whether the server resumed the offered session.
  bool Reused() const;
  // The latest session (ticket) for a later connection to resume, owned by
  // this client until the next call.
  SSL_SESSION* Session();

  void Write(const std::string& bytes);
  // One line without its CR LF; "" once the server closed or the wait ended.
  std::string ReadLine();
  // One whole reply, every line with its CR LF.
  std::string ReadReply();
  // Send, then ReadReply.
  std::string Command(const std::string& line);
  // Everything until the server ends the stream; CleanEnd tells whether it
  // ended with close_notify.
  std::string ReadAll();
  bool CleanEnd() const { return clean_end_; }
  // Sends close_notify.
  void Shutdown();

 private:
  // Waits until the socket is readable or the session holds bytes.
  bool WaitReadable();

  TQnTCPClient& connection_;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  SSL_SESSION* session_ = nullptr;
  std::string buffer_;
  bool handshake_done_ = false;
  bool clean_end_ = false;
};

#endif  // QNT_TESTS_FTP_TLS_TEST_SUPPORT_H_
