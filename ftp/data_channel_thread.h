#ifndef QNT_FTP_DATA_CHANNEL_THREAD_H_
#define QNT_FTP_DATA_CHANNEL_THREAD_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ftp/data_failure.h"
#include "net/rate_limit.h"
#include "net/rfc_reply.h"
#include "server/thread.h"

class TQnIOHandlerTLS;
class TQnPassiveListeners;
class TQnProxyProtocol;
class TQnSimpleServer;
class TQnTCPClient;
class TQnTLSContext;
class TQnTCPConnection;
class TStream;
class TStringList;
class TWakeSignal;

enum TQnTransferDirection { tdSend, tdReceive };

// A payload of text lines made while they are sent, for a listing too large to
// hold: the channel asks for one line after another and writes them as they
// come. Read by one thread at a time (the session's while it looks ahead, the
// channel's during the transfer).
class TQnLineSource {
 public:
  virtual ~TQnLineSource() = default;
  // The next line, without a line end; false at the end. An error fails the
  // transfer.
  virtual bool NextLine(std::string& line) = 0;
};

// How a transfer's data connection is protected (PROT): in the clear without a
// context, else TLS with this server's context, the server taking the TLS
// server role in passive and active mode alike.
struct TQnDataProtection {
  TQnTLSContext* context = nullptr;  // not owned; outlives the channel
  std::string session_token;         // the control connection's TLS session token
  // Refuse a data connection whose TLS session does not resume the control
  // connection's: nobody but the client itself can then use the connection.
  bool require_reuse = false;
  int handshake_wait_ms = 30000;     // the data connection's handshake, at most
  // Counts each handshake: [0] failed, [1] succeeded. Not owned; none: not
  // counted.
  std::atomic<int64_t>* handshakes = nullptr;
};

// The data channel of one FTP session: owns the data connection endpoint
// (passive: a TQnSimpleServer; active: a TQnTCPClient) and, for one transfer at
// a time, opens the data connection, moves a stream or a list of text lines over
// it, closes it and writes the outcome on the control connection. It is made
// halted and parked (HaltSuspends) and runs one cycle per StartTransfer.
//
// Ownership: the session owns the channel; the channel owns its endpoint, its
// two replies and the payload handed to it (the application's file stream is
// therefore closed by the channel). ControlConnection is the session's and
// outlives the channel.
//
// Threads: the session thread configures the channel, hands over the payload
// and calls StartTransfer, Interrupt and Abandon; the transfer runs on the
// channel's own thread, which touches nothing of the session but the control
// connection (one whole reply per write, under the connection's write lock).
// The outcome reply and the end of TransferRunning are one step as seen by the
// session thread: once the reply is out, TransferRunning answers false.
class TQnDataChannelThread : public TQnThread {
 public:
  // The stack of a channel thread; it only moves buffers.
  static constexpr size_t kChannelStackSize = 256 * 1024;

  // A halted channel for the session whose control connection is `control`,
  // reached by the client at `peer_ip`. Passive: a TQnSimpleServer whose BoundIP
  // is `local_ip`; the passive wait for the client's connection is limited to
  // `passive_wait_ms`, and a connection from any address but `peer_ip` is
  // closed at once while the wait goes on. Active: a TQnTCPClient with BoundPort 0.
  TQnDataChannelThread(TQnTCPConnection& control, bool passive, const std::string& local_ip,
                       const std::string& peer_ip, int passive_wait_ms);
  // Ends and awaits the thread, then frees the payload, the replies and the
  // endpoint. The owner abandons a running transfer first.
  ~TQnDataChannelThread() override;

  // Makes this channel what the constructor with the same arguments makes,
  // keeping only its thread: the endpoint (with any listening socket), a
  // payload left by a transfer that never started and both replies are freed
  // and made anew, and a spent passive channel can open again. Session thread,
  // only while CanRenew.
  void Renew(bool passive, const std::string& local_ip, const std::string& peer_ip,
             int passive_wait_ms);
  // Whether Renew may be used: no transfer is running and the thread has not
  // ended. Session thread.
  bool CanRenew() const;

  TQnTCPConnection& ControlConnection() const { return control_; }
  // The endpoint of the data connection.
  TQnTCPConnection& DataConnection() const;
  // Written on the control connection when a transfer fails / ends well.
  TQnRFCReply& FailureReply() { return failure_reply_; }
  TQnRFCReply& SuccessReply() { return success_reply_; }
  TQnTransferDirection TransferDirection() const { return direction_; }
  bool Passive() const { return passive_; }

  // The longest a transfer may move no byte, in ms (0: no limit): a send or
  // receive that makes no progress for that long fails the transfer (426), and
  // the payload, a file stream included, is released. Session thread, while no
  // transfer runs; kept across Renew.
  int DataTimeout() const { return data_timeout_ms_; }
  void SetDataTimeout(int milliseconds) { data_timeout_ms_ = milliseconds; }

  // Passive: the listening endpoint's BoundIP and BoundPort; active: the
  // client's Host and Port. Session thread, while no transfer runs.
  void SetDataEndpoint(const std::string& host, int port);
  // Passive only: the ports the listener takes when the endpoint's port is 0
  // (TQnSimpleServer::SetPortRange). Session thread, before StartListening.
  void SetPassivePortRange(int minimum, int maximum);
  // Passive: connections from the PROXY protocol's balancers name their client
  // in a header (TQnSimpleServer::SetProxyProtocol); not owned, outlives the
  // channel. Session thread, while no transfer runs; kept across Renew.
  void SetProxyProtocol(const TQnProxyProtocol* protocol);
  // Passive only: the server's record of open passive listeners (not owned;
  // outlives the channel). With it, the client's address holds at most half
  // the port range of listeners (at least one), and a listener that no
  // transfer command took within the passive wait is closed. Without it
  // (the default) neither applies. Session thread, before StartListening;
  // kept across Renew.
  void SetPassiveListeners(TQnPassiveListeners* listeners) { passive_listeners_ = listeners; }
  // Passive only: starts listening and returns the port actually bound. Raises
  // the endpoint's bind and listen errors, and EQnCanNotBindPortInRange "Can
  // not bind in port range (%d - %d)" when the client's address already holds
  // its share of the range (nothing then stays open).
  int StartListening();

  // The payload of the next transfer, owned from now on; replaces (and frees)
  // a payload left by a transfer that never started. Session thread, while no
  // transfer runs.
  void SetPayload(std::unique_ptr<TStream> stream);
  void SetPayload(std::unique_ptr<TStringList> lines);
  // Told once, at the end of the next transfer, after its data connection has
  // closed and before its outcome reply: the bytes that crossed the data
  // connection and whether the transfer succeeded. Runs where the transfer
  // ends (the channel's thread, or the caller of StartTransfer); an error it
  // raises goes to OnThreadError and the outcome reply goes out as it would.
  // Session thread, after SetPayload, which forgets an earlier handler.
  void SetTransferEndHandler(std::function<void(int64_t bytes, bool succeeded)> handler);
  // Told, where the transfer ends and before the transfer-end handler, when
  // the data connection failed for a cause it can name (an interrupt names
  // none). Session thread, while no transfer runs; forgotten by Renew.
  void SetFailureHandler(std::function<void(const TQnDataFailure&)> handler) {
    failure_handler_ = std::move(handler);
  }
  // Lines sent, each followed by CR LF, as the source makes them; at most one
  // block of them is held at a time.
  void SetPayload(std::unique_ptr<TQnLineSource> source);
  // The protection of the next transfers' data connections. Session thread,
  // while no transfer runs.
  void SetProtection(const TQnDataProtection& protection) { protection_ = protection; }
  // The rate limits the next transfer of a stream keeps (TQnTransferPace);
  // none (the default) for the kernel's own file moves at full speed. A
  // listing keeps none. Session thread, while no transfer runs; cleared by
  // SetPayload (set the limits after it).
  void SetRateLimits(std::vector<std::shared_ptr<TQnRateLimit>> limits) {
    rate_limits_ = std::move(limits);
  }

  // Whether a transfer command may use the channel: an active channel always,
  // a passive one until its single connection was waited for and as long as
  // its listener has not expired; never after the channel's thread has ended
  // on an error. When it may, a passive listener is held for the command: it
  // does not expire before StartTransfer or ReleaseHold. Session thread.
  bool HoldForTransfer();
  // The end of the command that held the listener: unless its transfer
  // started, the listener expires again, at once when its passive wait ran
  // out meanwhile. Nothing without a hold. Session thread.
  void ReleaseHold();
  // The passive wait of a listener has run out: closes it unless a transfer
  // command holds or took it; HoldForTransfer answers false from then on.
  // Returns whether it closed it. Any thread (the registry's watcher).
  bool ExpireUnusedListener();

  // Passive only: when the client's data connection is already waiting,
  // accepts it now, so that the transfer can begin the moment its preliminary
  // reply is out; never waits. A failed accept fails the transfer that
  // follows. Session thread, before the preliminary reply of a transfer.
  void TakeWaitingClient();

  // PROT P, passive, before the transfer command: when the client's data
  // connection is already waiting, takes it and answers as much of its TLS
  // handshake as has arrived, never waiting. A client that starts the
  // handshake as soon as it connects, and waits for the answer before it reads
  // the replies to its next commands, then need not wait for the transfer
  // command. The transfer that follows finishes the handshake (`protection`
  // must still be in force then), and fails as with any failed handshake when
  // this one failed; a listener that expires closes the connection. Session
  // thread, before each command while no transfer runs.
  void AnswerEarlyHandshake(const TQnDataProtection& protection);

  // Starts one transfer in `direction`: it opens the data connection (unless
  // TakeWaitingClient or AnswerEarlyHandshake did; passive: waits for the
  // client's connection, at most the passive wait; active: connects to the
  // endpoint), moves the payload,
  // closes the data connection, frees the payload and writes SuccessReply, or
  // FailureReply when any of that failed. This runs on the channel's thread,
  // except for a send that cannot wait: an accepted connection and a payload
  // that fits in its empty send buffer go out at once on the calling thread,
  // which saves waking the channel's thread. Session thread, after the
  // preliminary reply.
  void StartTransfer(TQnTransferDirection direction);

  // Whether a transfer is running: from StartTransfer until its outcome reply
  // has been written. Any thread.
  bool TransferRunning() const;
  // Raised each time TransferRunning turns false, on the thread where the
  // transfer ends; not owned, it outlives the channel (the session's
  // BusyEnded). None: nothing is raised. Session thread, while no transfer
  // runs; kept across Renew.
  void SetTransferEndSignal(TWakeSignal* signal) { transfer_end_signal_ = signal; }

  // Interrupts a running transfer (its data connection's socket is dropped,
  // again and again until the transfer has ended, which also ends the wait for
  // a passive client or an active connect, even one whose socket did not exist
  // yet at the first drop) and waits until it has written its outcome, the
  // failure reply. Returns whether one was running.
  // Session thread; holds no lock of the control connection while it waits.
  bool Interrupt();
  // Waits until a running transfer has written its outcome reply; at once when
  // none runs. Session thread; holds no lock of the control connection.
  void WaitForOutcome();
  // Like Interrupt, but from now on no outcome reply is written: the session is
  // letting go of the channel, possibly because its control connection is gone.
  void Abandon();

 protected:
  // One transfer, on the channel's thread.
  void LoopStep() override;

 private:
  // The whole transfer: opens, moves, closes and writes the outcome.
  void Transfer();
  // Whether the payload goes out at once: the connection is accepted and the
  // payload fits in the send buffer of the new, empty socket, so no send
  // waits for the client.
  bool SendsWithoutWaiting();
  // Opens the data connection; false when the wait ended without a client or
  // the transfer was interrupted meanwhile.
  bool OpenDataConnection();
  void MovePayload();
  // The payload is a stream with more than one transfer chunk (1 MiB) left to
  // send.
  bool IsBulkFile() const;
  // Remembers why the transfer's data connection failed, for the failure
  // handler; the first cause found wins.
  void NoteFailure(TQnDataFailureCause cause, std::string reason = {});
  // Calls the transfer-end handler, if any, once.
  void TellTransferEnd(int64_t bytes, bool succeeded);
  // Sends the line source's lines in blocks, the looked-ahead ones first.
  void SendLineSource(TQnTCPConnection& data);
  // Session thread: reads the line source ahead into lookahead_ while it holds
  // at most `room` bytes; true when the source ended within them.
  bool LookAhead(int64_t room);
  // Frees every kind of payload.
  void ReleasePayload();
  // PROT P: puts TLS over the open data connection and runs its handshake;
  // false when the handshake failed or the session is not the control
  // connection's although that is required (FailureReply then says why).
  bool StartDataTLS();
  // Puts a TLS handler (data_tls_) over the accepted data connection.
  void MakeDataTLS();
  // Back to the plain socket handler, before the connection closes.
  void EndDataTLS();
  // Halts, writes the outcome (unless abandoned) and ends TransferRunning, as
  // one step under outcome_mutex_.
  void FinishTransfer(bool succeeded);

  // Makes the endpoint and sets the fields of a new channel.
  void MakeEndpoint(bool passive, const std::string& local_ip, const std::string& peer_ip,
                    int passive_wait_ms);
  // What became of a passive listener that was started: open for a transfer
  // command, held by one, taken by a transfer, or closed unused.
  enum class TListenerState { kNone, kOpen, kHeld, kUsed, kExpired };
  // Closes the listener as expired. Under listener_mutex_.
  void CloseExpiredListener();
  // Removes the listener from passive_listeners_, if recorded there; its
  // socket is closed or about to be.
  void ForgetListener();

  TQnTCPConnection& control_;
  // The endpoint and its settings change only in MakeEndpoint, while no
  // transfer runs; the channel thread reads them during a transfer.
  bool passive_ = false;
  int passive_wait_ms_ = 0;
  int data_timeout_ms_ = 0;
  const TQnProxyProtocol* proxy_protocol_ = nullptr;
  std::unique_ptr<TQnSimpleServer> listener_;  // passive endpoint
  std::unique_ptr<TQnTCPClient> client_;       // active endpoint
  TQnRFCReply failure_reply_;
  TQnTransferDirection direction_ = tdSend;
  TQnRFCReply success_reply_;
  std::unique_ptr<TStream> stream_;     // payload; the channel thread uses it
  std::unique_ptr<TStringList> lines_;  // while a transfer runs, the session otherwise
  std::function<void(int64_t, bool)> transfer_end_;  // like the payload
  std::function<void(const TQnDataFailure&)> failure_handler_;
  bool failure_noted_ = false;  // the channel thread during a transfer
  TQnDataFailure failure_;
  std::unique_ptr<TQnLineSource> line_source_;
  std::string lookahead_;                // lines of line_source_ read ahead, with CR LF
  std::exception_ptr line_source_error_;  // raised while reading ahead
  TQnDataProtection protection_;        // likewise
  std::vector<std::shared_ptr<TQnRateLimit>> rate_limits_;  // likewise
  // PROT P, while a transfer runs: the TLS over the data connection's socket
  // handler, and whether the connection owned that handler before. Channel
  // thread (DropSocket from the session thread goes through the connection's
  // lock).
  // AnswerEarlyHandshake makes it on the session thread, under
  // listener_mutex_ while the listener is open; the watcher then ends it
  // under that lock when the listener expires.
  std::unique_ptr<TQnIOHandlerTLS> data_tls_;
  bool data_owned_handler_ = false;
  bool early_tls_failed_ = false;  // AnswerEarlyHandshake met a failed handshake

  bool spent_ = false;  // passive: its one connection was waited for
  TQnPassiveListeners* passive_listeners_ = nullptr;
  // Passive: the listener's fate and expiry, shared with the watcher of
  // passive_listeners_, which closes an expired listener only under this lock.
  std::mutex listener_mutex_;
  TListenerState listener_state_ = TListenerState::kNone;  // guarded by listener_mutex_
  std::chrono::steady_clock::time_point listener_expiry_;  // guarded by listener_mutex_
  // Passive: what TakeWaitingClient did for the next transfer.
  enum class TEarlyClient { kNone, kAccepted, kFailed };
  TEarlyClient early_client_ = TEarlyClient::kNone;
  std::atomic<bool> interrupt_requested_{false};
  std::atomic<bool> abandoned_{false};
  std::atomic<bool> broken_{false};  // the thread ended on an error

  mutable std::mutex outcome_mutex_;
  std::condition_variable outcome_written_;  // signalled when running_ clears
  bool running_ = false;                     // guarded by outcome_mutex_
  TWakeSignal* transfer_end_signal_ = nullptr;
};

#endif  // QNT_FTP_DATA_CHANNEL_THREAD_H_
