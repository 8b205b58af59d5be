/*
 * Lets the tests speak TLS as a client over a connection they have already opened, and makes a
 * throwaway certificate and keys to go with it. OpenSSL reaches the connection's socket handle
 * through a small custom BIO, so handshake, reads and writes all pass through BioRead and
 * BioWrite. The constructor sets up that chain and runs the handshake, and the read methods then
 * wait for data before each SSL_read. ReadLine keeps surplus bytes in buffer_, while ReadAll takes
 * its bytes straight from the session, which suits a data connection on which no line was read.
 */
#include "tests/ftp/tls_test_support.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <cstdlib>
#include <filesystem>

#include "net/io_handler_socket.h"
#include "net/socket_handle.h"
#include "tests/ftp/ftp_test_support.h"

namespace fs = std::filesystem;

namespace {

// The client's records go through the socket handle of the test's connection
// (its handles are the stack's, not descriptors the library could use).
TQnSocketHandle& BioSocket(BIO* bio) { return *static_cast<TQnSocketHandle*>(BIO_get_data(bio)); }

int BioWrite(BIO* bio, const char* data, int count) {
  return BioSocket(bio).SendBytes(data, count, 0);
}

int BioRead(BIO* bio, char* data, int count) {
  const int received = BioSocket(bio).ReceiveBytes(data, count, 0);
  // A plain close (0) and an error both become -1, so only a received close_notify can make
  // SSL_get_error report SSL_ERROR_ZERO_RETURN, which ReadAll relies on.
  return received > 0 ? received : -1;
}

// OpenSSL flushes the BIO after writing handshake messages and takes 0 as a failure, so the flush
// must report success although nothing is buffered here.
long BioControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

BIO_METHOD* SocketBioMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "test socket");
    BIO_meth_set_write(made, BioWrite);
    BIO_meth_set_read(made, BioRead);
    BIO_meth_set_ctrl(made, BioControl);
    BIO_meth_set_create(made, [](BIO* bio) {
      // With a create callback of its own, the BIO must be marked initialised here, or OpenSSL
      // refuses to read and write through it.
      BIO_set_init(bio, 1);
      return 1;
    });
    return made;
  }();
  return method;
}

}  // namespace

TestCertificate::TestCertificate() {
  // mkdtemp writes the unique name into this string in place. folder_ is set only once that
  // worked, so the destructor never removes a folder that was not made.
  std::string pattern = (fs::temp_directory_path() / "qnt-tls-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "no temporary folder";
    return;
  }
  folder_ = pattern;
  const std::string make =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -keyout '" +
      KeyFile() + "' -out '" + CertificateFile() + "' >/dev/null 2>&1 && " +
      "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out '" + OtherKeyFile() +
      "' >/dev/null 2>&1";
  if (std::system(make.c_str()) != 0) ADD_FAILURE() << "openssl could not make a certificate";
}

TestCertificate::~TestCertificate() {
  std::error_code ignored;
  if (!folder_.empty()) fs::remove_all(folder_, ignored);
}

TlsClient::TlsClient(TQnTCPClient& connection, SSL_SESSION* session) : connection_(connection) {
  context_ = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(context_, SSL_VERIFY_NONE, nullptr);
  ssl_ = SSL_new(context_);
  BIO* bio = BIO_new(SocketBioMethod());
  BIO_set_data(bio, connection_.SocketHandler()->SocketBinding());
  // The SSL object takes over the single reference to the BIO, used for both directions, so
  // SSL_free in the destructor releases it too.
  SSL_set_bio(ssl_, bio, bio);
  if (session != nullptr) SSL_set_session(ssl_, session);
  // The server's handshake replies arrive well within the wait; a server that
  // never answers leaves the socket unreadable, and the wait ends the test.
  for (;;) {
    const int result = SSL_connect(ssl_);
    if (result == 1) {
      handshake_done_ = true;
      break;
    }
    if (SSL_get_error(ssl_, result) != SSL_ERROR_WANT_READ || !WaitReadable()) break;
  }
  ERR_clear_error();
}

TlsClient::~TlsClient() {
  SSL_SESSION_free(session_);
  SSL_free(ssl_);
  SSL_CTX_free(context_);
}

bool TlsClient::Reused() const { return SSL_session_reused(ssl_) == 1; }

SSL_SESSION* TlsClient::Session() {
  // TLS 1.3 tickets come after the handshake, with the data read; each is
  // used once, so every call takes the latest.
  SSL_SESSION_free(session_);
  session_ = SSL_get1_session(ssl_);
  return session_;
}

bool TlsClient::WaitReadable() {
  // Decrypted bytes held inside the session do not make the socket readable: after a 16384-byte
  // record is read in chunks of 4096, up to 12288 bytes wait here, and waiting on the socket could
  // time out.
  if (SSL_pending(ssl_) > 0) return true;
  return TQnSocketHandle::WaitSocketReadable(
      connection_.SocketHandler()->SocketBinding()->SocketHandle(), kWaitMs);
}

void TlsClient::Write(const std::string& bytes) {
  size_t written = 0;
  if (!bytes.empty()) {
    EXPECT_EQ(SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written), 1);
  }
}

std::string TlsClient::ReadLine() {
  for (;;) {
    // The buffer is searched before the socket, as one read may bring several lines: of
    // "a\r\nb\r\n" this call returns "a" and the next one "b".
    const size_t end = buffer_.find("\r\n");
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 2);
      return line;
    }
    char chunk[4096];
    if (!WaitReadable()) return "";
    const int count = SSL_read(ssl_, chunk, sizeof(chunk));
    if (count <= 0) return "";
    buffer_.append(chunk, static_cast<size_t>(count));
  }
}

std::string TlsClient::ReadReply() {
  std::string reply;
  for (int lines = 0; lines < 1000; ++lines) {
    const std::string line = ReadLine();
    if (line.empty()) return reply + "<closed>";
    reply += line + "\r\n";
    // A code followed by a space ends the reply; "214-" has a hyphen in fourth place, so reading
    // goes on.
    if (line.size() >= 4 && line[3] == ' ') return reply;
  }
  return reply;
}

std::string TlsClient::Command(const std::string& line) {
  Write(line + "\r\n");
  return ReadReply();
}

std::string TlsClient::ReadAll() {
  std::string bytes;
  char chunk[65536];
  while (WaitReadable()) {
    const int count = SSL_read(ssl_, chunk, sizeof(chunk));
    if (count <= 0) {
      clean_end_ = SSL_get_error(ssl_, count) == SSL_ERROR_ZERO_RETURN;
      ERR_clear_error();
      return bytes;
    }
    bytes.append(chunk, static_cast<size_t>(count));
  }
  ADD_FAILURE() << "the TLS data connection did not end";
  return bytes;
}

void TlsClient::Shutdown() { SSL_shutdown(ssl_); }
