#include "net/tls_context.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "net/tls_native.h"
#include "platform/exceptions.h"
#include "platform/text.h"

namespace {

// Tickets carry the session token of the control connection they were issued
// on (see TQnIOHandlerTLS::ResumedControlSession), so a resumed session tells
// whose it was however it was resumed. A data connection carries no token: a
// session made there must never pass for the control connection's.
int MarkTicket(SSL* ssl, void*) {
  const auto* token = static_cast<const std::string*>(SSL_get_ex_data(ssl, TLSSessionTokenIndex()));
  SSL_SESSION* session = SSL_get_session(ssl);
  if (token == nullptr || session == nullptr) return 1;
  // A resumed session keeps the token it came with: the ticket issued on a
  // connection that resumed another client's session must not become one of
  // this connection's.
  void* existing = nullptr;
  size_t existing_size = 0;
  if (SSL_SESSION_get0_ticket_appdata(session, &existing, &existing_size) == 1 &&
      existing_size > 0) {
    return 1;
  }
  return SSL_SESSION_set1_ticket_appdata(session, token->data(), token->size());
}

// A data connection gets no ticket (TLS 1.2 sends one in the handshake when the
// client asks, TLS 1.3 after it; see TQnIOHandlerTLS for the latter): whoever
// took a data connection with a handshake of its own would otherwise hold a
// session that the server issued on the client's behalf. Resuming with a
// ticket of the control connection works as ever.
SSL_TICKET_RETURN UseTicket(SSL* ssl, SSL_SESSION*, const unsigned char*, size_t,
                            SSL_TICKET_STATUS status, void*) {
  const bool control = SSL_get_ex_data(ssl, TLSSessionTokenIndex()) != nullptr;
  switch (status) {
    case SSL_TICKET_SUCCESS:
      return SSL_TICKET_RETURN_USE;
    case SSL_TICKET_SUCCESS_RENEW:
      return control ? SSL_TICKET_RETURN_USE_RENEW : SSL_TICKET_RETURN_USE;
    default:  // an empty ticket (the client asks for one) or one that does not decrypt
      return control ? SSL_TICKET_RETURN_IGNORE_RENEW : SSL_TICKET_RETURN_IGNORE;
  }
}

// A file the library cannot open reports only its own codes; the system's
// reason names the problem the operator has to fix.
void CheckReadable(const std::string& file_name, const char* what) {
  std::FILE* file = std::fopen(file_name.c_str(), "rb");
  if (file == nullptr) {
    throw EQnTLSError(StrFormat("Cannot read the TLS %s \"%s\": %s", what, file_name.c_str(),
                                std::strerror(errno)));
  }
  std::fclose(file);
}

[[noreturn]] void RaiseMismatch(const std::string& certificate_file,
                                const std::string& private_key_file) {
  throw EQnTLSError(StrFormat("The TLS private key \"%s\" does not match the certificate \"%s\".",
                              private_key_file.c_str(), certificate_file.c_str()));
}

}  // namespace

std::string TakeTLSErrorText(const char* fallback) {
  std::string text;
  unsigned long code = 0;
  while ((code = ERR_get_error()) != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof(buffer));
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text.empty() ? std::string(fallback) : text;
}

int TLSSessionTokenIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

TQnTLSContext::TQnTLSContext(const std::string& certificate_file,
                             const std::string& private_key_file)
    : native_(std::make_unique<Native>()) {
  // Before any other use of the library: its clean-up at the process's exit
  // would free locks that a session thread ending at that moment still takes
  // in its own thread-end clean-up. The process's end frees everything anyway.
  OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_LOAD_SSL_STRINGS |
                       OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                   nullptr);
  CheckReadable(certificate_file, "certificate");
  CheckReadable(private_key_file, "private key");
  ERR_clear_error();
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr) throw EQnTLSError(TakeTLSErrorText("Cannot make a TLS context."));
  native_->context = context;
  // Freed by the destructor's member when a later step raises.
  struct FreeOnError {
    TQnTLSContext::Native* native;
    ~FreeOnError() {
      if (native != nullptr) {
        SSL_CTX_free(native->context);
        native->context = nullptr;
      }
    }
  } free_on_error{native_.get()};

  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_session_ticket_cb(context, MarkTicket, UseTicket, nullptr);
  static const unsigned char kSessionContext[] = "QNTFTPServer";
  SSL_CTX_set_session_id_context(context, kSessionContext, sizeof(kSessionContext) - 1);

  if (SSL_CTX_use_certificate_chain_file(context, certificate_file.c_str()) != 1) {
    throw EQnTLSError(StrFormat("Cannot read the TLS certificate \"%s\": %s",
                                certificate_file.c_str(),
                                TakeTLSErrorText("not a PEM certificate").c_str()));
  }
  if (SSL_CTX_use_PrivateKey_file(context, private_key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    const std::string reason = TakeTLSErrorText("not a PEM private key");
    // A key of another certificate fails here already, with the library's
    // "key values mismatch".
    if (reason.find("mismatch") != std::string::npos) {
      RaiseMismatch(certificate_file, private_key_file);
    }
    throw EQnTLSError(StrFormat("Cannot read the TLS private key \"%s\": %s",
                                private_key_file.c_str(), reason.c_str()));
  }
  if (SSL_CTX_check_private_key(context) != 1) {
    ERR_clear_error();
    RaiseMismatch(certificate_file, private_key_file);
  }
  free_on_error.native = nullptr;
}

TQnTLSContext::~TQnTLSContext() {
  if (native_ && native_->context != nullptr) SSL_CTX_free(native_->context);
}
