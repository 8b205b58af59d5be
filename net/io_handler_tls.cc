#include "net/io_handler_tls.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "net/block_pipe.h"
#include "net/io_handler_socket.h"
#include "net/socket_handle.h"
#include "net/tls_native.h"
#include "platform/exceptions.h"
#include "stack/stack.h"

namespace {

// A receive from the socket starts this large and doubles while it fills the
// space it is given: an idle control connection keeps a small buffer, an
// upload gets large receives.
constexpr size_t kFirstReceiveSize = 16 * 1024;
constexpr size_t kLargestReceiveSize = 512 * 1024;
constexpr size_t kSessionTokenSize = 16;

// SendFilled's ring: blocks of records, each from whole plain records of the
// largest size with room for every record's header, padding and tag (at most
// a few hundred bytes with any cipher either version offers).
constexpr size_t kSealBlockSize = 256 * 1024;
constexpr size_t kSealBlocks = 8;
constexpr size_t kLargestRecord = 16 * 1024;
constexpr size_t kRecordOverheadBound = 512;
constexpr size_t kPlainPerSealBlock =
    kSealBlockSize / (kLargestRecord + kRecordOverheadBound) * kLargestRecord;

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

// Bytes appended at the end and taken from the front, in one block that is
// kept (and compacted) rather than freed, and never cleared before use. The
// block starts on a page boundary: the kernel copies records between it and
// socket buffers, and a copy between addresses a few bytes past a multiple of
// the page size apart (a large block from the allocator starts 16 bytes into
// its first page) runs several times slower on current processors.
class ByteQueue {
 public:
  size_t Size() const { return end_ - start_; }
  const char* Front() const { return data_.get() + start_; }
  // Room for `count` more bytes at the end.
  char* Space(size_t count) {
    if (start_ == end_) start_ = end_ = 0;
    if (capacity_ - end_ < count) {
      if (capacity_ - Size() >= count && start_ > 0) {
        std::memmove(data_.get(), Front(), Size());
      } else {
        const size_t capacity = std::max(Size() + count, capacity_ * 2);
        Block data(static_cast<char*>(::operator new[](capacity, kBlockAlignment)));
        if (Size() > 0) std::memcpy(data.get(), Front(), Size());
        data_ = std::move(data);
        capacity_ = capacity;
      }
      end_ -= start_;
      start_ = 0;
    }
    return data_.get() + end_;
  }
  size_t SpaceSize() const { return capacity_ - end_; }
  void Commit(size_t count) { end_ += count; }
  void Append(const char* bytes, size_t count) {
    std::memcpy(Space(count), bytes, count);
    Commit(count);
  }
  void Consume(size_t count) { start_ += std::min(count, Size()); }
  void Swap(ByteQueue& other) {
    std::swap(data_, other.data_);
    std::swap(capacity_, other.capacity_);
    std::swap(start_, other.start_);
    std::swap(end_, other.end_);
  }

 private:
  static constexpr std::align_val_t kBlockAlignment{4096};
  struct FreeBlock {
    void operator()(char* block) const { ::operator delete[](block, kBlockAlignment); }
  };
  using Block = std::unique_ptr<char[], FreeBlock>;

  Block data_;
  size_t capacity_ = 0;
  size_t start_ = 0;
  size_t end_ = 0;
};

}  // namespace

// The records between the socket and the library: the library reads and
// writes them through a BIO of this program's own over these queues, so a
// record is copied once on its way in and once on its way out (besides the
// cipher's own pass).
struct TQnIOHandlerTLS::Session {
  SSL* ssl = nullptr;  // owns `bio`
  BIO* bio = nullptr;
  // Records received, not yet read by the library. Only the reading thread
  // reads through the library, so it alone uses this queue, without a lock.
  ByteQueue input;
  size_t receive_size = kFirstReceiveSize;  // the reading thread's
  ByteQueue output;   // records made, not yet taken for sending; tls_mutex_
  uint64_t made = 0;  // bytes of records made so far; tls_mutex_
  ByteQueue sending;  // records being sent; send_mutex_
  std::atomic<uint64_t> sent{0};  // bytes of records sent so far; written under send_mutex_
  // While SealRecords runs: where the records go instead of `output`, and the
  // room left there (0 once one did not fit: the rest keeps its order in
  // `output`). Both under tls_mutex_.
  char* seal_target = nullptr;
  size_t seal_room = 0;
};

namespace {

TQnIOHandlerTLS::Session& BioSession(BIO* bio) {
  return *static_cast<TQnIOHandlerTLS::Session*>(BIO_get_data(bio));
}

int BioRead(BIO* bio, char* bytes, int count) {
  ByteQueue& input = BioSession(bio).input;
  BIO_clear_retry_flags(bio);
  if (input.Size() == 0) {
    BIO_set_retry_read(bio);  // more records to come: not the end
    return -1;
  }
  const size_t taken = std::min(input.Size(), static_cast<size_t>(std::max(0, count)));
  std::memcpy(bytes, input.Front(), taken);
  input.Consume(taken);
  return static_cast<int>(taken);
}

int BioWrite(BIO* bio, const char* bytes, int count) {
  BIO_clear_retry_flags(bio);
  if (count <= 0) return 0;
  TQnIOHandlerTLS::Session& session = BioSession(bio);
  if (session.seal_target != nullptr) {
    if (session.seal_room >= static_cast<size_t>(count)) {
      std::memcpy(session.seal_target, bytes, static_cast<size_t>(count));
      session.seal_target += count;
      session.seal_room -= static_cast<size_t>(count);
      return count;
    }
    session.seal_room = 0;
  }
  session.output.Append(bytes, static_cast<size_t>(count));
  session.made += static_cast<uint64_t>(count);
  return count;
}

long BioControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

BIO_METHOD* QueueBioMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "QNT records");
    BIO_meth_set_read(made, BioRead);
    BIO_meth_set_write(made, BioWrite);
    BIO_meth_set_ctrl(made, BioControl);
    BIO_meth_set_create(made, [](BIO* bio) {
      BIO_set_init(bio, 1);
      return 1;
    });
    return made;
  }();
  return method;
}

}  // namespace

TQnIOHandlerTLS::TQnIOHandlerTLS(TQnTLSContext& context, TQnIOHandlerSocket* transport,
                                 bool owns_transport, std::string session_token)
    : transport_(transport),
      owned_transport_(owns_transport ? transport : nullptr),
      session_token_(session_token.empty() ? NewSessionToken() : session_token),
      own_token_(session_token.empty()),
      session_(std::make_unique<Session>()) {
  SSL* ssl = SSL_new(context.NativeContext().context);
  BIO* bio = QueueBioMethod() != nullptr ? BIO_new(QueueBioMethod()) : nullptr;
  if (ssl == nullptr || bio == nullptr) {
    SSL_free(ssl);
    BIO_free(bio);
    throw EQnTLSError(TakeTLSErrorText("Cannot make a TLS session."));
  }
  BIO_set_data(bio, session_.get());
  SSL_set_bio(ssl, bio, bio);
  SSL_set_accept_state(ssl);
  // A data connection issues no tickets: its client resumes with tickets of
  // the control connection (see IssueTicket), which it reads in any case. Nor
  // does it hand its token to the library (TLS 1.2 tickets, see
  // TLSSessionTokenIndex): only the control connection's sessions carry it.
  if (own_token_) {
    SSL_set_ex_data(ssl, TLSSessionTokenIndex(), const_cast<std::string*>(&session_token_));
  } else {
    SSL_set_num_tickets(ssl, 0);
  }
  session_->ssl = ssl;
  session_->bio = bio;
}

TQnIOHandlerTLS::~TQnIOHandlerTLS() {
  SSL_free(session_->ssl);
  owned_transport_.reset();
}

void TQnIOHandlerTLS::RaiseLost(const std::string& why) {
  throw EQnSocketError(kSocketErrorConnectionAborted, "TLS: " + why);
}

int TQnIOHandlerTLS::ReceiveRecords() {
  Session& session = *session_;
  // Straight into the queue the library reads: no copy in between.
  char* space = session.input.Space(session.receive_size);
  const size_t offered = session.input.SpaceSize();
  const int received =
      transport_->ReceiveSome(space, static_cast<int>(std::min(offered, kLargestReceiveSize)));
  if (received > 0) {
    session.input.Commit(static_cast<size_t>(received));
    if (static_cast<size_t>(received) >= session.receive_size) {
      session.receive_size = std::min(session.receive_size * 2, kLargestReceiveSize);
    }
    return received;
  }
  // A release from another thread ends the receive as it ends a wait.
  if (!transport_->IsOpen()) throw EQnConnClosedGracefully("Connection Closed Gracefully.");
  if (received == 0) peer_closed_.store(true);
  return received;
}

bool TQnIOHandlerTLS::SendRecords(uint64_t made) {
  Session& session = *session_;
  // Nothing of this caller's is left to send: it does not wait behind another
  // thread's send (a reader behind a slow reply, say).
  if (session.sent.load() >= made) return true;
  std::lock_guard<std::mutex> send_lock(send_mutex_);
  ByteQueue& sending = session.sending;
  while (session.sent.load() < made) {
    {
      std::lock_guard<std::mutex> lock(tls_mutex_);
      // The made records change hands whole; both blocks are kept for reuse.
      sending.Swap(session.output);
    }
    // Records counted as made but in no queue were dropped by a failed send.
    if (sending.Size() == 0) return false;
    while (sending.Size() > 0) {
      const int result = transport_->SendSome(
          sending.Front(), static_cast<int>(std::min<size_t>(sending.Size(), 1 << 30)));
      if (result <= 0) {
        sending.Consume(sending.Size());
        return false;
      }
      sending.Consume(static_cast<size_t>(result));
      session.sent.fetch_add(static_cast<uint64_t>(result));
    }
  }
  return true;
}

void TQnIOHandlerTLS::SetWaitLimit(int wait_ms) {
  wait_limit_ms_ = std::max(0, wait_ms);
  if (wait_limit_ms_ == 0) return;
  TQnSocketHandle& socket = *transport_->SocketBinding();
  const int32_t limit = wait_limit_ms_;
  socket.SetOption(kLevelSocket, kOptionSendTimeout, &limit, sizeof(limit));
  socket.SetOption(kLevelSocket, kOptionReceiveTimeout, &limit, sizeof(limit));
}

int TQnIOHandlerTLS::LimitedWait(int wait_ms) const {
  if (wait_limit_ms_ == 0 || (wait_ms >= 0 && wait_ms <= wait_limit_ms_)) return wait_ms;
  return wait_limit_ms_;
}

bool TQnIOHandlerTLS::HandshakeStep() {
  int result = 0;
  int error = SSL_ERROR_NONE;
  std::string reason;
  uint64_t made = 0;
  {
    std::lock_guard<std::mutex> lock(tls_mutex_);
    ERR_clear_error();
    result = SSL_do_handshake(session_->ssl);
    if (result != 1) {
      error = SSL_get_error(session_->ssl, result);
      reason = TakeTLSErrorText("the peer broke off");
    }
    made = session_->made;
  }
  // Also after a failure: the alert that tells the peer why.
  const bool sent = SendRecords(made);
  if (result == 1 && sent) {
    FinishHandshake();
    return true;
  }
  if (!sent) throw EQnTLSError("TLS handshake failed: the peer is gone.");
  if (error != SSL_ERROR_WANT_READ) throw EQnTLSError("TLS handshake failed: " + reason);
  if (peer_closed_.load()) throw EQnTLSError("TLS handshake failed: the peer closed.");
  AcknowledgeAtOnce();
  return false;
}

void TQnIOHandlerTLS::AcknowledgeAtOnce() {
  // A client that sends its change cipher spec apart from its Finished holds
  // the Finished back (Nagle) until the first is acknowledged, and with
  // nothing to send in between the kernel delays that acknowledgement by up
  // to 40 ms: so long in every TLS 1.3 handshake of such a client.
  const int32_t on = 1;
  try {
    transport_->SocketBinding()->SetOption(kLevelTcp, kOptionQuickAck, &on, sizeof(on));
  } catch (const EQnException&) {
    // The socket is gone; the wait that follows tells.
  }
}

void TQnIOHandlerTLS::Accept(std::string_view received, int wait_ms) {
  if (handshake_done_.load()) return;
  if (!received.empty()) session_->input.Append(received.data(), received.size());
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
  while (!HandshakeStep()) {
    const int remaining = RemainingMs(deadline);
    if (remaining == 0 || !transport_->WaitForData(LimitedWait(remaining))) {
      throw EQnTLSError("TLS handshake timed out.");
    }
    if (ReceiveRecords() < 0) throw EQnTLSError("TLS handshake failed: the peer is gone.");
  }
}

bool TQnIOHandlerTLS::AcceptArrived() {
  if (handshake_done_.load()) return true;
  while (!HandshakeStep()) {
    if (!transport_->WaitForData(0)) return false;
    if (ReceiveRecords() < 0) throw EQnTLSError("TLS handshake failed: the peer is gone.");
  }
  return true;
}

void TQnIOHandlerTLS::FinishHandshake() {
  handshake_done_.store(true);
  std::lock_guard<std::mutex> lock(tls_mutex_);
  SSL_SESSION* session = SSL_get_session(session_->ssl);
  if (!SSL_session_reused(session_->ssl)) {
    if (own_token_) {
      // A new session carries the token also when it is resumed by its id from
      // the server's cache (TLS 1.2), not only through the tickets it gets.
      SSL_SESSION_set1_ticket_appdata(session, session_token_.data(), session_token_.size());
    } else {
      // Made on a data connection, by whoever took it: nobody resumes it, and
      // it takes no place of a control connection's session in the cache.
      SSL_CTX_remove_session(SSL_get_SSL_CTX(session_->ssl), session);
    }
    return;
  }
  // A control connection that resumed an earlier session belongs to the same
  // client: its data connections resume that session's line.
  void* data = nullptr;
  size_t size = 0;
  if (own_token_ && SSL_SESSION_get0_ticket_appdata(session, &data, &size) == 1 &&
      data != nullptr && size == kSessionTokenSize) {
    session_token_.assign(static_cast<const char*>(data), size);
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
  uint64_t made = 0;
  {
    std::lock_guard<std::mutex> lock(tls_mutex_);
    if (!handshake_done_.load() || shut_down_) return;
    shut_down_ = true;
    SSL_shutdown(session_->ssl);
    ERR_clear_error();
    made = session_->made;
  }
  try {
    SendRecords(made);
  } catch (const EQnException&) {
    // The socket went meanwhile; the connection closes anyway.
  }
}

void TQnIOHandlerTLS::IssueTicket() {
  std::lock_guard<std::mutex> lock(tls_mutex_);
  if (handshake_done_.load()) SSL_new_session_ticket(session_->ssl);
}

void TQnIOHandlerTLS::CloseTransport() { transport_->CloseTransport(); }

bool TQnIOHandlerTLS::IsOpen() { return transport_->IsOpen(); }

bool TQnIOHandlerTLS::WaitForData(int wait_ms) { return WaitForPlainData(wait_ms, nullptr); }

bool TQnIOHandlerTLS::WaitForDataOrWake(int wait_ms, const TWakeSignal& wake) {
  return WaitForPlainData(wait_ms, &wake);
}

bool TQnIOHandlerTLS::WaitForPlainData(int wait_ms, const TWakeSignal* wake) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max(0, wait_ms));
  for (;;) {
    int result = 0;
    int error = SSL_ERROR_NONE;
    uint64_t made = 0;
    {
      std::lock_guard<std::mutex> lock(tls_mutex_);
      if (SSL_pending(session_->ssl) > 0) return true;
      char probe = 0;
      result = SSL_peek(session_->ssl, &probe, 1);
      if (result <= 0) error = SSL_get_error(session_->ssl, result);
      ERR_clear_error();
      made = session_->made;
    }
    // What the peek made (an answer to a key update, an alert) goes out now.
    if (!SendRecords(made)) return true;
    // Data, the peer's close_notify, a failure or the peer's close: the
    // receive that follows tells which.
    if (result > 0 || error != SSL_ERROR_WANT_READ || peer_closed_.load()) return true;
    // Each wait on its own: the limit counts from the last bytes received.
    const int wait = LimitedWait(wait_ms < 0 ? kSelectNoLimit : RemainingMs(deadline));
    if (!(wake != nullptr ? transport_->WaitForDataOrWake(wait, *wake)
                          : transport_->WaitForData(wait))) {
      return false;
    }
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
    uint64_t made = 0;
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
      made = session_->made;
    }
    if (!SendRecords(made)) return -1;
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
  uint64_t made = 0;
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
    made = session_->made;
  }
  if (!SendRecords(made)) return -1;
  if (!written) RaiseLost(reason + ".");
  return count;
}

size_t TQnIOHandlerTLS::SealRecords(const char* plain, size_t count, char* records,
                                    size_t capacity) {
  // The send lock too: records made before are taken from the queue and
  // counted as sent, as SendRecords counts what it sends.
  std::lock_guard<std::mutex> send_lock(send_mutex_);
  std::lock_guard<std::mutex> lock(tls_mutex_);
  Session& session = *session_;
  if (shut_down_) RaiseLost("the session is closed.");
  size_t size = 0;
  if (session.output.Size() > 0 && session.output.Size() <= capacity) {
    size = session.output.Size();
    std::memcpy(records, session.output.Front(), size);
    session.output.Consume(size);
    session.sent.fetch_add(size);
  }
  // Records left in the queue (more than fit) come before any new one.
  session.seal_target = records + size;
  session.seal_room = session.output.Size() == 0 ? capacity - size : 0;
  ERR_clear_error();
  size_t done = 0;
  const bool written = SSL_write_ex(session.ssl, plain, count, &done) == 1;
  size = static_cast<size_t>(session.seal_target - records);
  session.seal_target = nullptr;
  session.seal_room = 0;
  if (!written) RaiseLost(TakeTLSErrorText("the session cannot send") + ".");
  return size;
}

void TQnIOHandlerTLS::SendFilled(const std::function<size_t(char* block, size_t capacity)>& fill,
                                 const std::function<void(int count)>& sent) {
  // The plain bytes of each block in the ring, by its place: written by the
  // filling side before the block is handed over, read by this side after it
  // took the block (the pipe's lock orders both).
  std::array<size_t, kSealBlocks> plain_sizes{};
  size_t filled = 0;
  size_t drained = 0;
  ByteQueue plain;  // the filling side's
  const auto seal = [&](char* block, size_t capacity) -> size_t {
    char* const space = plain.Space(kPlainPerSealBlock);
    const size_t count = fill(space, kPlainPerSealBlock);
    if (count == 0) return 0;
    const size_t size = SealRecords(space, count, block, capacity);
    // Nothing fit: the records wait in the queue (see SealRecords), and an
    // empty block would read as the end.
    if (size == 0) RaiseLost("no room for the records.");
    plain_sizes[filled++ % kSealBlocks] = count;
    return size;
  };
  const auto send = [&](const char* block, size_t size) {
    const size_t carried = plain_sizes[drained++ % kSealBlocks];
    while (size > 0) {
      const int result = transport_->SendSome(block, static_cast<int>(size));
      if (result <= 0) {
        sent(result);
        RaiseLost("the records could not be sent.");
      }
      block += result;
      size -= static_cast<size_t>(result);
    }
    sent(static_cast<int>(carried));
  };
  PipeBlocks(kSealBlockSize, kSealBlocks, /*fill_on_helper=*/true, seal, send);
  // Records that found no room in a block, and none after it, go last.
  uint64_t made = 0;
  {
    std::lock_guard<std::mutex> lock(tls_mutex_);
    made = session_->made;
  }
  if (!SendRecords(made)) {
    sent(-1);
    RaiseLost("the records could not be sent.");
  }
}
