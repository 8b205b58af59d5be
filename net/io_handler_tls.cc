#include "net/io_handler_tls.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "net/io_handler_socket.h"
#include "net/tls_native.h"
#include "platform/exceptions.h"
#include "stack/stack.h"

namespace {

// One receive from the socket: several full records.
constexpr int kReceiveChunkSize = 64 * 1024;
// The most the session's output that one send takes; a 1 MiB write makes a
// little more than 1 MiB of records.
constexpr size_t kSendChunkLimit = 2 * 1024 * 1024;
constexpr size_t kSessionTokenSize = 16;

std::string NewSessionToken() {
  std::string token(kSessionTokenSize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(token.data()),
                 static_cast<int>(token.size())) != 1) {
    throw EQnTLSError(TakeTLSErrorText("No random bytes for a TLS session."));
  }
  return token;
}

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, at least 0.
int RemainingMs(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::max<decltype(left)>(0, left));
}

}  // namespace

struct TQnIOHandlerTLS::Session {
  SSL* ssl = nullptr;     // owns both memory buffers
  BIO* input = nullptr;   // records received, not yet read by the session
  BIO* output = nullptr;  // records the session made, not yet sent
};

TQnIOHandlerTLS::TQnIOHandlerTLS(TQnTLSContext& context, TQnIOHandlerSocket* transport,
                                 bool owns_transport, std::string session_token)
    : transport_(transport),
      owned_transport_(owns_transport ? transport : nullptr),
      session_token_(session_token.empty() ? NewSessionToken() : session_token),
      session_(std::make_unique<Session>()) {
  SSL* ssl = SSL_new(context.NativeContext().context);
  BIO* input = BIO_new(BIO_s_mem());
  BIO* output = BIO_new(BIO_s_mem());
  if (ssl == nullptr || input == nullptr || output == nullptr) {
    SSL_free(ssl);
    BIO_free(input);
    BIO_free(output);
    throw EQnTLSError(TakeTLSErrorText("Cannot make a TLS session."));
  }
  // An empty input asks for more records instead of reporting the end.
  BIO_set_mem_eof_return(input, -1);
  SSL_set_bio(ssl, input, output);
  SSL_set_accept_state(ssl);
  // A data connection issues no tickets: its client resumes with tickets of
  // the control connection (see IssueTicket), which it reads in any case.
  if (!session_token.empty()) SSL_set_num_tickets(ssl, 0);
  SSL_set_ex_data(ssl, TLSSessionTokenIndex(), const_cast<std::string*>(&session_token_));
  session_->ssl = ssl;
  session_->input = input;
  session_->output = output;
}

TQnIOHandlerTLS::~TQnIOHandlerTLS() {
  SSL_free(session_->ssl);
  owned_transport_.reset();
}

void TQnIOHandlerTLS::RaiseLost(const std::string& why) {
  throw EQnSocketError(kSocketErrorConnectionAborted, "TLS: " + why);
}

int TQnIOHandlerTLS::ReceiveRecords() {
  if (!receive_chunk_) receive_chunk_ = std::make_unique<char[]>(kReceiveChunkSize);
  const int received = transport_->ReceiveSome(receive_chunk_.get(), kReceiveChunkSize);
  if (received > 0) {
    std::lock_guard<std::mutex> lock(tls_mutex_);
    BIO_write(session_->input, receive_chunk_.get(), received);
    return received;
  }
  // A release from another thread ends the receive as it ends a wait.
  if (!transport_->IsOpen()) throw EQnConnClosedGracefully("Connection Closed Gracefully.");
  if (received == 0) peer_closed_.store(true);
  return received;
}

bool TQnIOHandlerTLS::SendRecords() {
  std::lock_guard<std::mutex> send_lock(send_mutex_);
  for (;;) {
    size_t size = 0;
    {
      std::lock_guard<std::mutex> lock(tls_mutex_);
      size = std::min(BIO_ctrl_pending(session_->output), kSendChunkLimit);
      if (size == 0) return true;
      if (size > send_chunk_size_) {
        send_chunk_size_ = std::max(size, send_chunk_size_ * 2);
        send_chunk_ = std::make_unique<char[]>(send_chunk_size_);
      }
      BIO_read(session_->output, send_chunk_.get(), static_cast<int>(size));
    }
    size_t sent = 0;
    while (sent < size) {
      const int result = transport_->SendSome(send_chunk_.get() + sent, static_cast<int>(size - sent));
      if (result <= 0) return false;
      sent += static_cast<size_t>(result);
    }
  }
}

void TQnIOHandlerTLS::Accept(std::string_view received, int wait_ms) {
  if (!received.empty()) {
    std::lock_guard<std::mutex> lock(tls_mutex_);
    BIO_write(session_->input, received.data(), static_cast<int>(received.size()));
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    int result = 0;
    int error = SSL_ERROR_NONE;
    std::string reason;
    {
      std::lock_guard<std::mutex> lock(tls_mutex_);
      ERR_clear_error();
      result = SSL_do_handshake(session_->ssl);
      if (result != 1) {
        error = SSL_get_error(session_->ssl, result);
        reason = TakeTLSErrorText("the peer broke off");
      }
    }
    // Also after a failure: the alert that tells the peer why.
    const bool sent = SendRecords();
    if (result == 1 && sent) break;
    if (!sent) throw EQnTLSError("TLS handshake failed: the peer is gone.");
    if (error != SSL_ERROR_WANT_READ) throw EQnTLSError("TLS handshake failed: " + reason);
    if (peer_closed_.load()) throw EQnTLSError("TLS handshake failed: the peer closed.");
    const int remaining = RemainingMs(deadline);
    if (remaining == 0 || !transport_->WaitForData(remaining)) {
      throw EQnTLSError("TLS handshake timed out.");
    }
    if (ReceiveRecords() < 0) throw EQnTLSError("TLS handshake failed: the peer is gone.");
  }
  handshake_done_.store(true);
  std::lock_guard<std::mutex> lock(tls_mutex_);
  // A session resumed by its id from the cache carries the token too.
  if (!SSL_session_reused(session_->ssl)) {
    SSL_SESSION_set1_ticket_appdata(SSL_get_session(session_->ssl), session_token_.data(),
                                    session_token_.size());
  }
}

bool TQnIOHandlerTLS::ResumedControlSession() {
  std::lock_guard<std::mutex> lock(tls_mutex_);
  if (!handshake_done_.load() || !SSL_session_reused(session_->ssl)) return false;
  void* data = nullptr;
  size_t size = 0;
  if (SSL_SESSION_get0_ticket_appdata(SSL_get_session(session_->ssl), &data, &size) != 1) {
    return false;
  }

  return size == session_token_.size() && data != nullptr &&
         std::memcmp(data, session_token_.data(), size) == 0;
}

void TQnIOHandlerTLS::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(tls_mutex_);
    if (!handshake_done_.load() || shut_down_) return;
    shut_down_ = true;
    SSL_shutdown(session_->ssl);
    ERR_clear_error();
  }
  try {
    SendRecords();
  } catch (const EQnException&) {
    // The socket went meanwhile; the connection closes anyway.
  }
}

void TQnIOHandlerTLS::IssueTicket() {
  std::lock_guard<std::mutex> lock(tls_mutex_);
  if (handshake_done_.load()) SSL_new_session_ticket(session_->ssl);
}

std::string TQnIOHandlerTLS::Description() {
  std::lock_guard<std::mutex> lock(tls_mutex_);
  std::string text = SSL_get_version(session_->ssl);
  text += ' ';
  text += SSL_get_cipher_name(session_->ssl);
  return text;
}

void TQnIOHandlerTLS::CloseTransport() { transport_->CloseTransport(); }

bool TQnIOHandlerTLS::IsOpen() { return transport_->IsOpen(); }

bool TQnIOHandlerTLS::WaitForData(int wait_ms) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max(0, wait_ms));
  for (;;) {
    int result = 0;
    int error = SSL_ERROR_NONE;
    {
      std::lock_guard<std::mutex> lock(tls_mutex_);
      if (SSL_pending(session_->ssl) > 0) return true;
      char probe = 0;
      result = SSL_peek(session_->ssl, &probe, 1);
      if (result <= 0) error = SSL_get_error(session_->ssl, result);
      ERR_clear_error();
    }
    // What the peek made (an answer to a key update, an alert) goes out now.
    if (!SendRecords()) return true;
    // Data, the peer's close_notify, a failure or the peer's close: the
    // receive that follows tells which.
    if (result > 0 || error != SSL_ERROR_WANT_READ || peer_closed_.load()) return true;
    const int wait = wait_ms < 0 ? kSelectNoLimit : RemainingMs(deadline);
    if (!transport_->WaitForData(wait)) return false;
    if (ReceiveRecords() <= 0) return true;
  }
}

int TQnIOHandlerTLS::ReceiveSome(void* buffer, int count) {
  if (count <= 0) return 0;
  char* const bytes = static_cast<char*>(buffer);
  for (;;) {
    int total = 0;
    int error = SSL_ERROR_NONE;
    std::string reason;
    {
      std::lock_guard<std::mutex> lock(tls_mutex_);
      ERR_clear_error();
      // Every record already received, up to `count`: one call of the reader
      // takes a large block, as a socket receive does.
      while (total < count) {
        const int result = SSL_read(session_->ssl, bytes + total, count - total);
        if (result <= 0) {
          error = SSL_get_error(session_->ssl, result);
          if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_ZERO_RETURN) {
            reason = TakeTLSErrorText("a record failed");
          }
          break;
        }
        total += result;
      }
    }
    if (!SendRecords()) return -1;
    if (total > 0) return total;
    switch (error) {
      case SSL_ERROR_ZERO_RETURN:
        // The peer's close_notify gets ours at once: the connection above
        // drops the socket as soon as it sees the close.
        Shutdown();
        return 0;
      case SSL_ERROR_WANT_READ: {
        if (peer_closed_.load()) RaiseLost("the peer closed without close_notify.");
        const int received = ReceiveRecords();
        if (received < 0) return -1;
        break;  // also at the peer's close: the session may hold its close_notify
      }
      default:
        RaiseLost(reason);
    }
  }
}

int TQnIOHandlerTLS::SendSome(const void* buffer, int count) {
  if (count <= 0) return 0;
  std::string reason;
  bool written = false;
  {
    std::lock_guard<std::mutex> lock(tls_mutex_);
    if (!shut_down_) {
      ERR_clear_error();
      size_t done = 0;
      written = SSL_write_ex(session_->ssl, buffer, static_cast<size_t>(count), &done) == 1;
      if (!written) reason = TakeTLSErrorText("the session cannot send");
    } else {
      reason = "the session is closed";
    }
  }
  if (!SendRecords()) return -1;
  if (!written) RaiseLost(reason + ".");
  return count;
}
