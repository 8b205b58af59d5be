#ifndef QNT_FTP_DATA_CHANNEL_THREAD_H_
#define QNT_FTP_DATA_CHANNEL_THREAD_H_

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "net/rfc_reply.h"
#include "server/thread.h"

class TQnIOHandlerTLS;
class TQnSimpleServer;
class TQnTCPClient;
class TQnTLSContext;
class TQnTCPConnection;
class TStream;
class TStringList;

enum TQnTransferDirection { tdSend, tdReceive };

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
  // `passive_wait_ms`, and a connection from any address but `peer_ip` fails
  // the transfer. Active: a TQnTCPClient with BoundPort 0.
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

  // Passive: the listening endpoint's BoundIP and BoundPort; active: the
  // client's Host and Port. Session thread, while no transfer runs.
  void SetDataEndpoint(const std::string& host, int port);
  // Passive only: starts listening and returns the port actually bound. Raises
  // the endpoint's bind and listen errors.
  int StartListening();

  // The payload of the next transfer, owned from now on; replaces (and frees)
  // a payload left by a transfer that never started. Session thread, while no
  // transfer runs.
  void SetPayload(std::unique_ptr<TStream> stream);
  void SetPayload(std::unique_ptr<TStringList> lines);
  // The protection of the next transfers' data connections. Session thread,
  // while no transfer runs.
  void SetProtection(const TQnDataProtection& protection) { protection_ = protection; }

  // Whether a transfer command may use the channel: an active channel always,
  // a passive one until its single connection was waited for; never after the
  // channel's thread has ended on an error.
  bool CanOpen() const;

  // Passive only: when the client's data connection is already waiting,
  // accepts it now, so that the transfer can begin the moment its preliminary
  // reply is out; never waits. A failed accept fails the transfer that
  // follows. Session thread, before the preliminary reply of a transfer.
  void TakeWaitingClient();

  // Starts one transfer in `direction`: it opens the data connection (unless
  // TakeWaitingClient did; passive: waits for the client's connection, at most
  // the passive wait; active: connects to the endpoint), moves the payload,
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

  // Interrupts a running transfer (its data connection's socket is dropped,
  // which also ends the wait for a passive client or an active connect) and
  // waits until it has written its outcome. Returns whether one was running.
  // Session thread; holds no lock of the control connection while it waits.
  bool Interrupt();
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
  // Opens the data connection; false when the wait ended without a client, a
  // passive connection came from another host, or the transfer was
  // interrupted meanwhile.
  bool OpenDataConnection();
  void MovePayload();
  // PROT P: puts TLS over the open data connection and runs its handshake;
  // false when the handshake failed or the session is not the control
  // connection's although that is required (FailureReply then says why).
  bool StartDataTLS();
  // Back to the plain socket handler, before the connection closes.
  void EndDataTLS();
  // Halts, writes the outcome (unless abandoned) and ends TransferRunning, as
  // one step under outcome_mutex_.
  void FinishTransfer(bool succeeded);

  // Makes the endpoint and sets the fields of a new channel.
  void MakeEndpoint(bool passive, const std::string& local_ip, const std::string& peer_ip,
                    int passive_wait_ms);

  TQnTCPConnection& control_;
  // The endpoint and its settings change only in MakeEndpoint, while no
  // transfer runs; the channel thread reads them during a transfer.
  bool passive_ = false;
  std::string peer_ip_;
  int passive_wait_ms_ = 0;
  std::unique_ptr<TQnSimpleServer> listener_;  // passive endpoint
  std::unique_ptr<TQnTCPClient> client_;       // active endpoint
  TQnRFCReply failure_reply_;
  TQnTransferDirection direction_ = tdSend;
  TQnRFCReply success_reply_;
  std::unique_ptr<TStream> stream_;     // payload; the channel thread uses it
  std::unique_ptr<TStringList> lines_;  // while a transfer runs, the session otherwise
  TQnDataProtection protection_;        // likewise
  // PROT P, while a transfer runs: the TLS over the data connection's socket
  // handler, and whether the connection owned that handler before. Channel
  // thread (DropSocket from the session thread goes through the connection's
  // lock).
  std::unique_ptr<TQnIOHandlerTLS> data_tls_;
  bool data_owned_handler_ = false;

  bool spent_ = false;  // passive: its one connection was waited for
  // Passive: what TakeWaitingClient did for the next transfer.
  enum class TEarlyClient { kNone, kAccepted, kFailed };
  TEarlyClient early_client_ = TEarlyClient::kNone;
  std::atomic<bool> interrupt_requested_{false};
  std::atomic<bool> abandoned_{false};
  std::atomic<bool> broken_{false};  // the thread ended on an error

  mutable std::mutex outcome_mutex_;
  std::condition_variable outcome_written_;  // signalled when running_ clears
  bool running_ = false;                     // guarded by outcome_mutex_
};

#endif  // QNT_FTP_DATA_CHANNEL_THREAD_H_
