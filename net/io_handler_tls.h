#ifndef QNT_NET_IO_HANDLER_TLS_H_
#define QNT_NET_IO_HANDLER_TLS_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "net/io_handler.h"

class TQnIOHandlerSocket;
class TQnTLSContext;

// TLS in the server role over a socket handler, the transport: the connection
// above reads and writes plain bytes, the transport carries only TLS records.
// A handler is made for a connection that is already open and switched to TLS
// (AUTH TLS on a control connection, PROT P on a data connection); Accept runs
// the handshake before any other use.
//
// Failures after the handshake: a record that does not decrypt, or a peer that
// closes without close_notify, raise EQnSocketError 10053 from ReceiveSome
// (the peer is lost; a transfer cut short this way fails); the peer's
// close_notify is an orderly close (0). Send failures are the transport's.
//
// Threads: as TQnIOHandler - one thread reads while another writes whole
// units, and CloseTransport may come from any thread. The TLS session allows
// one thread inside at a time, and a thread must not wait while inside, so
// records pass through queues in memory: under tls_mutex_ a thread only moves
// bytes between the session and the queues; every wait for the socket, every
// receive and every send happens outside that lock. The queue of received
// records is the reading thread's own (only it reads through the session).
// Sends of what the session produced are ordered under send_mutex_, so
// records leave in the order they were made, whichever thread made them.
class TQnIOHandlerTLS : public TQnIOHandler {
 public:
  // Over `transport` (open, connected), owned when `owns_transport`. A control
  // connection passes no `session_token` and gets a new random one (or, once
  // it resumed an earlier session, that session's); its data connections pass
  // the control connection's SessionToken. Only the control connection's
  // sessions carry the token: a session made on a data connection gets none,
  // no ticket and no place in the session cache, so whoever took a data
  // connection with a handshake of its own cannot pass for the client later.
  TQnIOHandlerTLS(TQnTLSContext& context, TQnIOHandlerSocket* transport, bool owns_transport,
                  std::string session_token = {});
  // Frees the TLS session, and the transport when owned (which closes it).
  ~TQnIOHandlerTLS() override;
  TQnIOHandlerTLS(const TQnIOHandlerTLS&) = delete;
  TQnIOHandlerTLS& operator=(const TQnIOHandlerTLS&) = delete;

  // The longest the peer may let nothing through, in ms (0, the default: no
  // limit). Every wait of this handler then ends after so long without a byte:
  // each wait of the handshake (Accept raises its time-out), each wait in
  // WaitForData, also one without a limit (it answers false), and, through the
  // transport socket's own receive and send time-outs set here, every receive
  // and send of records, close_notify included (they fail). Raises the
  // socket's EQnSocketError when the options cannot be set. The reading
  // thread, before Accept.
  void SetWaitLimit(int wait_ms);
  // The handshake. `received`: bytes of the peer that were read from the
  // socket before this handler took over; they come first. Raises EQnTLSError
  // when the handshake fails, the peer closes, or it has not finished within
  // `wait_ms`; EQnConnClosedGracefully when the transport is closed meanwhile.
  // The reading thread, once, before any other use but SetWaitLimit and
  // AcceptArrived; after a handshake that AcceptArrived finished it returns at
  // once.
  void Accept(std::string_view received, int wait_ms);
  // The handshake as far as the peer's bytes that have already arrived take
  // it, never waiting: they are answered at once. Returns whether the
  // handshake is finished; Accept goes on from where this left it. Raises
  // EQnTLSError when the handshake fails or the peer closes. The reading
  // thread, before Accept; Accept may follow on another thread once this one
  // has handed the handler over (a thread start or a lock between them).
  bool AcceptArrived();
  // Whether the session resumed one that carries this handler's SessionToken:
  // for a data connection, whether it resumed its control connection's
  // session. After Accept.
  bool ResumedControlSession();
  // Whether the transport met the peer's close (with or without close_notify
  // before it). Any thread.
  bool PeerClosed() const { return peer_closed_.load(); }
  // Sends close_notify once, after a finished handshake; a failed send is
  // ignored (the connection is about to close). The reading thread.
  void Shutdown();
  // TLS 1.3: one more session ticket goes out with the next write. Clients use
  // a ticket once, so a control connection gives one per data connection.
  // Any thread.
  void IssueTicket();
  const std::string& SessionToken() const { return session_token_; }

  // Releases the transport's socket (any thread); a thread waiting in a read
  // wakes and fails.
  void CloseTransport() override;
  bool IsOpen() override;
  // Whether plain bytes (or the close) can be read within `wait_ms`: records
  // are received and decrypted until one carries data. Raises
  // EQnConnClosedGracefully once the transport is closed.
  bool WaitForData(int wait_ms) override;
  bool WaitForDataOrWake(int wait_ms, const TWakeSignal& wake) override;
  // At most `count` plain bytes; waits for them without limit. 0 at the peer's
  // close_notify (answered with ours at once), -1 for a failed receive (the
  // stack's error number).
  int ReceiveSome(void* buffer, int count) override;
  // Encrypts all `count` bytes (in records of the largest size) and sends
  // them before returning `count`; -1 when the transport's send failed.
  int SendSome(const void* buffer, int count) override;
  TQnIOHandlerSocket* SocketTransport() override { return transport_; }

  // Sends the plain bytes that `fill` gives, as SendSome would, with the
  // cipher beside the sends: a thread of its own calls fill(block, capacity),
  // which puts up to `capacity` plain bytes into `block` and returns their
  // count (0 at the end), and encrypts them into a ring of a few blocks of
  // records, which this thread sends. After each block's send `sent` gets the
  // count of plain bytes it carried, on this thread, or the failed send's
  // result (-1, with the stack's error number on this thread); it may raise. Raises fill's and sent's errors, and EQnSocketError 10053 when
  // the session cannot send (after Shutdown, say) or a send failed. When no
  // thread can be started, filling and sending take turns on this thread.
  // The writing thread; meanwhile no other thread may use this handler but
  // for CloseTransport, which ends both sides.
  void SendFilled(const std::function<size_t(char* block, size_t capacity)>& fill,
                  const std::function<void(int count)>& sent);

 public:
  // The library's objects and the record queues (in the source file).
  struct Session;

 private:

  // One pass of the library's handshake over the records received, whose
  // answer is sent: true once it is finished (FinishHandshake done), false
  // when it needs more of the peer's records. Raises as Accept does.
  bool HandshakeStep();
  // Marks the handshake done and gives the session its token.
  void FinishHandshake();
  // What the peer sent is acknowledged now rather than after the delay.
  void AcknowledgeAtOnce();
  // Receives one block from the transport into the session's input: the
  // count, 0 when the peer closed, -1 on failure.
  int ReceiveRecords();
  // Returns once the first `made` bytes of records the session produced
  // have been sent (by this thread or the one sending when it came); false
  // when a send failed.
  bool SendRecords(uint64_t made);
  // Encrypts `count` plain bytes into records at `records` (room for
  // `capacity`), after the records made before and not yet sent; records that
  // find no room are kept for the next call or SendRecords. Returns the bytes
  // written there. Raises as SendSome does when the session cannot send.
  size_t SealRecords(const char* plain, size_t count, char* records, size_t capacity);
  // WaitForData, ended by `wake` as well when there is one.
  bool WaitForPlainData(int wait_ms, const TWakeSignal* wake);
  // `wait_ms` (kSelectNoLimit: none) cut to the wait limit.
  int LimitedWait(int wait_ms) const;
  [[noreturn]] void RaiseLost(const std::string& why);

  TQnIOHandlerSocket* transport_;
  std::unique_ptr<TQnIOHandlerSocket> owned_transport_;
  // The token of the session lineage; a control connection that resumes an
  // earlier session takes that session's token in Accept. Guarded by
  // tls_mutex_ until Accept returns, then only read.
  std::string session_token_;
  const bool own_token_;  // made here: a control connection
  std::unique_ptr<Session> session_;  // the library's objects

  std::mutex tls_mutex_;   // guards every use of the library's objects
  std::mutex send_mutex_;  // orders the sends (see Session)
  std::atomic<bool> peer_closed_{false};   // the transport met the peer's close
  std::atomic<bool> handshake_done_{false};
  bool shut_down_ = false;  // guarded by tls_mutex_
  int wait_limit_ms_ = 0;   // set before Accept, then only read
};

#endif  // QNT_NET_IO_HANDLER_TLS_H_
