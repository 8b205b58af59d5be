#ifndef QNT_NET_TCP_CONNECTION_H_
#define QNT_NET_TCP_CONNECTION_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "net/component.h"
#include "net/managed_buffer.h"
#include "net/simple_buffer.h"
#include "net/transfer_pace.h"
#include "platform/stream.h"

class TQnConnectionIntercept;
class TQnIOHandler;
class TQnIOHandlerSocket;
class TQnIOHandlerTLS;
class TQnRFCReply;
class TStringList;
class TFileStream;
class TWakeSignal;

// Sees the command lines a session reads and the replies its connection
// writes: the trace of one client. Called on the thread that reads or writes,
// possibly two at once; must not block.
class TQnLineObserver {
 public:
  virtual ~TQnLineObserver() = default;
  // A line that is not empty, as ReadLine took it from the connection
  // (without its line end): once, in the order the peer sent them.
  virtual void LineRead(const std::string& line) = 0;
  // A reply just written whole.
  virtual void ReplyWritten(const TQnRFCReply& reply) = 0;
  // The session of the connection ended: nothing more comes.
  virtual void SessionEnded() = 0;
};

// Wait values of the reading operations, besides a positive number of ms.
inline constexpr int WaitDefault = -1;  // ReadTimeout, or no limit when it is 0
inline constexpr int WaitForever = -2;  // no limit

enum TQnMaxLineAction { maException, maSplit };

// A buffered connection to a peer, the class through which all protocol code
// talks: line, byte and stream input through an input buffer (PendingInput)
// filled from the I/O handler only when it cannot satisfy a request, and output
// written to the socket before each operation returns. Every received and sent
// block passes the optional intercept. A peer's orderly close becomes
// EQnConnClosedGracefully "Connection Closed Gracefully." once every received
// byte has been consumed (or at once where an operation ignores the buffer).
//
// Errors of the reading and writing operations: EQnConnClosedGracefully,
// EQnNotConnected "Not Connected", EQnReadTimeout "Read Timeout",
// EQnReadLnMaxLineLengthExceeded "Max line length exceeded.",
// EQnNotEnoughDataInBuffer "Not enough data in buffer.", EQnClosedSocket
// "Disconnected." (the handler's socket was dropped), EQnSocketError for any
// other socket failure. After an error the buffers and flags stay as they were.
//
// Threads: one thread reads (it owns the connection: it sets the handler and
// intercept, closes and frees it) while at most one other thread writes whole
// units. Every write runs under the connection's write lock (LockWrites), so
// one reply from each of two threads never interleaves. DropSocket may be called
// from any thread at any time: it wakes a thread blocked on the socket, which
// then fails. Status and work events fire on the thread of the operation.
class TQnTCPConnection : public TQnComponent {
 public:
  TQnTCPConnection();
  // DropSocket; frees the handler when OwnsIOHandler.
  ~TQnTCPConnection() override;

  // --- receiving and closed detection ---------------------------------------
  // One successful receive of at most RecvBufferSize bytes, appended to
  // PendingInput (after the intercept and ASCIIFilter). Returns the count (> 0),
  // 0 when the connection closed, or -1 when the wait expired and
  // `raise_on_timeout` is false (otherwise EQnReadTimeout). Without an open
  // handler: EQnNotConnected when `raise_if_closed`, else 0. Receive errors
  // 10053 and 10058 drop the socket and raise EQnSocketError only when nothing
  // is left unread; any other error raises at once.
  virtual int FillInputBuffer(bool raise_if_closed, int wait = WaitDefault,
                              bool raise_on_timeout = true);
  // FillInputBuffer (raise, no time limit) that ends without receiving, -1, as
  // soon as `wake` is raised, so that the caller can look at what it waits for
  // besides the peer.
  int FillInputBufferOrWake(const TWakeSignal& wake);
  // When the connection is known closed (or its handler's socket is gone):
  // drops the socket on the first detection, reporting hsDisconnected and firing
  // OnDisconnected once; then, with `raise`, raises EQnConnClosedGracefully when
  // nothing is left to consume or `ignore_buffer` is set. Without a handler the
  // connection does not count as closed.
  virtual void CheckClosed(bool raise, bool ignore_buffer);
  // FillInputBuffer (raise, 1 ms, no time-out error): notices a peer's close
  // without waiting.
  virtual void ProbeClosed(bool raise);
  // CheckClosed (false, false), then whether the handler's socket is open.
  // Raises nothing.
  virtual bool IsConnected();

  // --- reading ----------------------------------------------------------------
  // One line without its terminator (empty = LF; with LF a CR before it is cut
  // too). `max_length` -1 means MaxLineLength, 0 no limit; the bytes before the
  // terminator (a CR included) must not exceed it: maException raises
  // EQnReadLnMaxLineLengthExceeded leaving the line buffered, maSplit returns the
  // first `max_length` bytes and sets LastLineSplit. With WaitDefault a time-out
  // raises EQnReadTimeout. Returns an empty text with LastLineTimedOut set when
  // the peer closed while an incomplete line was buffered (the next call raises
  // EQnConnClosedGracefully; the partial line is never returned) or when an
  // explicit wait expired. Never waits for more bytes than the line needs.
  virtual std::string ReadLine(std::string_view terminator = "\n", int wait = WaitDefault,
                               int max_length = -1);
  // ReadLine with the defaults, trimmed of blanks and control characters at both
  // ends, repeated while empty and fewer than `max_tries` were made.
  std::string ReadNonEmptyLine(int max_tries = 2147483647);
  // Exactly `count` bytes into `buffer`, removed from PendingInput; nothing for
  // a count of 0 or less or no buffer. A close before they arrived raises
  // EQnConnClosedGracefully and leaves what arrived buffered.
  void ReadBytes(void* buffer, int count);
  // 4 bytes, in network byte order when `convert`.
  int32_t ReadInt32(bool convert = true);
  // When connected, one FillInputBuffer (WaitDefault); then all of PendingInput.
  std::string TakeAvailable();
  // Everything until the peer closes, inside a read work span.
  virtual std::string ReadUntilClosed();

  // --- replies (as a client) -------------------------------------------------
  // Reads one (possibly multi-line) numbered reply into LastReply.
  void ReadReply();
  // ReadReply, then CheckReplyCode with the low 16 bits of its code (signed).
  virtual int ReadReplyExpecting(const std::vector<int>& allowed = {});
  // Returns `code` when `allowed` is empty or holds it; otherwise raises
  // EQnProtocolReplyError with LastReply's text and the code.
  virtual int CheckReplyCode(int code, const std::vector<int>& allowed);
  // Raises EQnProtocolReplyError with LastReply's text (CR LF after every line)
  // and code.
  [[noreturn]] virtual void RaiseReplyError();
  // Raises an error of class E with the same message and no code.
  template <typename E>
  [[noreturn]] void RaiseReplyErrorAs() {
    throw E(ReplyErrorMessage());
  }
  // WriteLine (command), then ReadReplyExpecting (allowed).
  virtual int SendCommand(std::string_view command, const std::vector<int>& allowed = {});

  // --- writing ------------------------------------------------------------------
  // Sends all `count` bytes (looping on partial sends) before returning; nothing
  // for a count of 0 or less or no buffer. A connection known closed raises
  // EQnConnClosedGracefully even with unread input; no open handler raises
  // EQnNotConnected; sends failing with 10053, 10054 or 10058 drop the socket
  // and raise EQnSocketError. Takes the write lock.
  void WriteBytes(const void* buffer, int64_t count);
  // WriteBytes of the text; nothing at all (no check) for an empty text.
  virtual void WriteText(std::string_view text);
  // The text and CR LF, in one write.
  virtual void WriteLine(std::string_view text);
  // With `write_count` first WriteInt32 of the line count; then every line and
  // CR LF (in blocks of up to SendBufferSize; one write per line with an
  // intercept).
  void WriteLines(const TStringList& lines, bool write_count = false);
  // Every line and CR LF, "." sent as ".." (written as WriteLines does); then
  // the line ".".
  void WriteDotTerminated(const TStringList& lines);
  // 4 bytes, in network byte order when `convert`.
  void WriteInt32(int32_t value, bool convert = true);
  // The reply's wire form in one write when it has content; else nothing.
  void SendReply(const TQnRFCReply& reply);
  // Holds the write lock for a sequence of writes that must stay together;
  // every write takes it as well (it is recursive).
  std::unique_lock<std::recursive_mutex> LockWrites() {
    return std::unique_lock<std::recursive_mutex>(write_mutex_);
  }

  // --- streams ----------------------------------------------------------------
  // Sends the stream from its position (from 0 when `from_start`) to its end, or
  // `size` bytes when `size` is not 0, in chunks of SendBufferSize inside a
  // write work span; with `write_size` first WriteInt32 of that count. A file
  // stream over a socket without intercept goes through the kernel's file send.
  // With rate limits (Pace) the bytes go in blocks, each followed by the wait
  // the limits ask for; so do ReceiveStream's.
  // Raises EQnNoDataToRead "No data to read." when the stream ends early, and the
  // errors of WriteBytes. The stream ends positioned after the bytes sent.
  virtual void SendStream(TStream& stream, bool from_start = true, bool write_size = false,
                          int64_t size = 0);
  // Receives into the stream at its position: `count` bytes (-1 with
  // `until_closed` false: read the sender's 4-byte size first), or every byte
  // until the peer closes when `until_closed`. Raises EQnConnClosedGracefully
  // when a counted receive ends early (the incomplete chunk stays buffered).
  // On every path the work span closes and the stream is cut at its position.
  void ReceiveStream(TStream& stream, int64_t count = -1, bool until_closed = false);
  // Sends the whole file `file_name` (shared for reading) and returns its size.
  // Raises EQnFileNotFound "File "%s" not found" when it does not exist.
  virtual int64_t SendFile(const std::string& file_name, bool allow_transmit = true);

  // The observer of the connection's lines and replies (none by default), so
  // that a connection without one pays a single atomic load per reply. Any
  // thread, for as long as the connection exists.
  void SetLineObserver(std::shared_ptr<TQnLineObserver> observer);
  std::shared_ptr<TQnLineObserver> LineObserver() const;

  // --- closing ----------------------------------------------------------------
  // Shuts the receiving side of the socket: a read that waits raises
  // EQnConnClosedGracefully, but the connection stays open and replies can
  // still be written. Any thread, like DropSocket.
  void ShutdownReceive();
  // Marks the connection closed, detaches the intercept and closes the handler's
  // transport; nothing without a handler. No status, no event. Any thread.
  virtual void DropSocket();
  // Reports hsDisconnecting, DropSocket, frees the handler when OwnsIOHandler,
  // fires OnDisconnected and reports hsDisconnected. The reading thread only.
  virtual void CloseConnection();
  // Empties PendingInput and clears KnownClosed.
  virtual void ResetState();
  // Fires OnDisconnected (self) when assigned.
  virtual void NotifyDisconnected();

  // --- properties ---------------------------------------------------------------
  TQnIOHandler* IOHandler() const { return io_handler_.load(); }
  // Frees the old handler when OwnsIOHandler (and clears it), stores the new
  // one and watches its destruction. The reading thread only.
  void SetIOHandler(TQnIOHandler* handler);
  // The socket handler that carries the connection's bytes (the handler
  // itself, or the socket under a layered handler such as TLS), or none. Its
  // socket's addresses and options are the connection's; only the handler
  // reads and writes through it.
  TQnIOHandlerSocket* SocketHandler() const { return socket_handler_.load(); }
  bool OwnsIOHandler() const { return owns_io_handler_; }
  void SetOwnsIOHandler(bool owns) { owns_io_handler_ = owns; }
  TQnConnectionIntercept* Intercept() const { return intercept_; }
  void SetIntercept(TQnConnectionIntercept* intercept);

  bool ASCIIFilter() const { return ascii_filter_; }
  void SetASCIIFilter(bool filter) { ascii_filter_ = filter; }
  int MaxLineLength() const { return max_line_length_; }
  void SetMaxLineLength(int length) { max_line_length_ = length; }
  TQnMaxLineAction MaxLineAction() const { return max_line_action_; }
  void SetMaxLineAction(TQnMaxLineAction action) { max_line_action_ = action; }
  int ReadTimeout() const { return read_timeout_; }
  void SetReadTimeout(int timeout_ms) { read_timeout_ = timeout_ms; }
  int RecvBufferSize() const { return recv_buffer_size_; }
  void SetRecvBufferSize(int size) { recv_buffer_size_ = size; }
  int SendBufferSize() const { return send_buffer_size_; }
  void SetSendBufferSize(int size) { send_buffer_size_ = size; }

  bool KnownClosed() const { return known_closed_.load(); }
  TQnManagedBuffer& PendingInput() { return pending_input_; }
  TQnRFCReply& LastReply() { return *last_reply_; }
  bool LastLineSplit() const { return last_line_split_; }
  bool LastLineTimedOut() const { return last_line_timed_out_; }

  // The rate limits of SendStream and ReceiveStream; none by default.
  // DropSocket also ends a wait for them. The reading thread only.
  TQnTransferPace& Pace() { return pace_; }

  TNotifyEvent OnDisconnected;

 protected:
  void Notification(TQnBaseComponent* component, TOperation operation) override;
  std::string ReplyErrorMessage() const;

 private:
  int ResolveWait(int wait) const;
  // SocketHandler when it is the handler itself: bytes may then move between
  // a file and the socket by the kernel, unchanged.
  TQnIOHandlerSocket* PlainSocketHandler() const;
  // Publishes PendingInput's size to a writer on another thread.
  void PendingChanged();
  // Receives one block into PendingInput: the handler's result, or -2 when the
  // intercept swallowed a whole block.
  int ReceiveBlock(TQnIOHandler& handler);
  // ReceiveBlock blocking without limit in place of a wait; a release of the
  // socket from another thread raises EQnConnClosedGracefully.
  int ReceiveWaiting(TQnIOHandler& handler);
  // Receives until PendingInput holds `count` bytes.
  void WaitForBuffered(int64_t count);
  // Before a send: the connection must be open.
  void CheckWritable();
  // Tests one send result: 0 marks the connection closed, a failure raises.
  void CheckSent(int64_t result);
  // Sends every byte, looping over partial sends.
  void SendAll(const char* data, int64_t count);
  void WriteLineBatch(const TStringList& lines, bool escape_dot);
  void TransferStream(TStream& stream, bool from_start, bool write_size, int64_t size,
                      bool allow_file_send);
  // TransferStream's move of `count` bytes from `start` over TLS without rate
  // limits: the stream is read and encrypted on a thread of its own while this
  // one sends (TQnIOHandlerTLS::SendFilled). Called under the write lock.
  void SendSealed(TQnIOHandlerTLS& tls, TStream& stream, int64_t start, int64_t count);
  // TransferStream's move of `count` bytes from `start` under rate limits.
  void SendPaced(TStream& stream, int64_t start, int64_t count, bool allow_file_send);
  // The kernel's file send of `count` bytes of `file` from `start`; false
  // (nothing sent) when the file cannot go that way.
  bool TrySendFileRange(TFileStream& file, int64_t start, int64_t count);
  // Whether received bytes may go from the socket into `stream` by the kernel:
  // a stream with a kernel target (TStream::KernelTarget, which sets `room`),
  // no intercept, no ASCII filter, a socket handler.
  TFileStream* KernelReceiveTarget(TStream& stream, int64_t& room);
  // Receives one block of at most `wanted` bytes straight into `file` (the
  // kernel moves them), raising as WaitForBuffered does. The bytes moved, 0
  // after the peer's close, or -1 (nothing received) when the file cannot be
  // written that way.
  int64_t ReceiveIntoFile(TFileStream& file, int64_t wanted);
  // Receives one block of at most `size` bytes into `target` in place of
  // PendingInput, with the waits, checks and failures of FillInputBuffer: the
  // count (above 0), or 0 after the peer's close. No intercept, no ASCII filter.
  int ReceiveIntoBlock(char* target, int size);
  // Frees the owned handler and stores `handler` in its place.
  void ReplaceHandler(TQnIOHandler* handler);

  std::atomic<TQnIOHandler*> io_handler_{nullptr};
  std::atomic<TQnIOHandlerSocket*> socket_handler_{nullptr};
  // Guards freeing and replacing the handler against DropSocket from another
  // thread; the reading thread uses the handler without it.
  std::mutex handler_mutex_;
  // Held by every write, so each write goes out whole.
  std::recursive_mutex write_mutex_;
  std::atomic<bool> known_closed_{false};
  std::atomic<bool> observed_{false};  // line_observer_ is set
  std::atomic<bool> receive_shut_{false};  // ShutdownReceive ended the reading
  mutable std::mutex observer_mutex_;
  std::shared_ptr<TQnLineObserver> line_observer_;  // guarded by observer_mutex_
  std::atomic<int64_t> pending_size_{0};  // PendingInput's size, for other threads
  std::atomic<bool> disconnect_reported_{false};
  bool owns_io_handler_ = false;
  TQnConnectionIntercept* intercept_ = nullptr;

  TQnTransferPace pace_;

  TQnManagedBuffer pending_input_;
  TQnSimpleBuffer receive_chunk_;  // only used with an intercept
  std::unique_ptr<TQnRFCReply> last_reply_;

  bool ascii_filter_ = false;
  int max_line_length_ = 16384;
  TQnMaxLineAction max_line_action_ = maException;
  int read_timeout_ = 0;
  int recv_buffer_size_ = 32768;
  int send_buffer_size_ = 32768;
  bool last_line_split_ = false;
  bool last_line_timed_out_ = false;
};

#endif  // QNT_NET_TCP_CONNECTION_H_
