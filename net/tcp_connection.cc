#include "net/tcp_connection.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>

#include "net/block_pipe.h"
#include "net/connection_intercept.h"
#include "net/io_handler.h"
#include "net/io_handler_socket.h"
#include "net/io_handler_tls.h"
#include "net/rfc_reply.h"
#include "platform/exceptions.h"
#include "platform/file_stream.h"
#include "platform/file_system.h"
#include "platform/native_thread.h"
#include "platform/string_list.h"
#include "platform/text.h"
#include "stack/stack.h"
#include "stack/text_helpers.h"

namespace {

// A block that starts on a page boundary, as the page cache's own pages do: a
// copy between the two whose addresses differ by a few bytes past a multiple of
// the page size (a large block from the allocator starts 16 bytes into its
// pages) runs several times slower on current processors.
class PageAlignedBlock {
 public:
  explicit PageAlignedBlock(size_t size)
      : data_(static_cast<char*>(::operator new[](size, std::align_val_t{kPageSize}))) {}
  ~PageAlignedBlock() { ::operator delete[](data_, std::align_val_t{kPageSize}); }
  PageAlignedBlock(const PageAlignedBlock&) = delete;
  PageAlignedBlock& operator=(const PageAlignedBlock&) = delete;
  char* get() const { return data_; }

 private:
  static constexpr size_t kPageSize = 4096;
  char* data_;
};


// Receive errors after which unread input may still be consumed.
constexpr std::initializer_list<int> kTolerableReceiveErrors = {kSocketErrorShutdown,
                                                                kSocketErrorConnectionAborted};
// Send errors after which the connection cannot go on: the peer is gone, or a
// send time-out left part of the bytes unsent, so that nothing written after
// them would be read in step.
constexpr std::initializer_list<int> kPeerGoneSendErrors = {
    kSocketErrorShutdown, kSocketErrorConnectionAborted, kSocketErrorConnectionReset,
    kSocketErrorWouldBlock};

// One kernel file send moves at most this much, so the work events still report
// progress of a large file.
constexpr int64_t kFileSendChunk = int64_t{1} << 20;

// Sizes the sends of a download so that each takes about kSlice at the rate
// the one before moved: the work events then tell a slow client's progress
// many times a second, where a send of the largest size would hold it back
// for seconds, while a fast one keeps the largest sends. A send waits while
// the client's side holds the bytes before it, so its time is the client's
// rate; the size grows at most twofold a send, since a send into a socket
// buffer with room takes no time whatever the client's rate.
class TSendSizer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kSlice{50};
  static constexpr int64_t kSmallest = 16 * 1024;

  explicit TSendSizer(int64_t largest) : largest_(std::max(largest, kSmallest)) {}
  // The size of the next send; starts timing it.
  int64_t Next() {
    began_ = Clock::now();
    return size_;
  }
  // The send moved `bytes`.
  void Moved(int64_t bytes) {
    const double took = std::chrono::duration<double>(Clock::now() - began_).count();
    const double fits = took > 0 ? static_cast<double>(bytes) *
                                       std::chrono::duration<double>(kSlice).count() / took
                                 : static_cast<double>(largest_);
    size_ = std::clamp(static_cast<int64_t>(std::min(fits, 2.0 * static_cast<double>(size_))),
                       kSmallest, largest_);
  }

 private:
  const int64_t largest_;
  int64_t size_ = largest_;
  Clock::time_point began_;
};
// Up to this many bytes a read and a send cost fewer system calls than the
// kernel file send, which also has to hold SIGPIPE back around itself.
constexpr int64_t kSmallSendLimit = 16 * 1024;

// A TLS upload of more than this many bytes is written on a thread of its
// own, through this many blocks; a TLS download of more is read and encrypted
// on a thread of its own (the file read alone is too small a part of its work
// to gain from the handing over between processors).
constexpr int64_t kOverlapMinimum = int64_t{2} << 20;
constexpr size_t kOverlapBlockSize = 256 * 1024;
constexpr size_t kOverlapBlocks = 8;

// Whether a TLS download may be read and encrypted beside its sends: with the
// session's thread, the helper and the client on two processors or fewer, the
// handing over cost more than it saved (measured 7-8% slower than one thread).
bool RoomForSealingThread() {
  static const bool room = [] {
    const int usable = UsableProcessors();
    return usable == 0 || usable >= 3;
  }();
  return room;
}

// Receives of up to this many bytes into an empty input buffer go through the
// stack, so that a connection waiting for input keeps no buffer.
constexpr int kSmallReceive = 512;

// A single send call takes an int count.
constexpr int64_t kMaxSendCall = int64_t{1} << 30;

[[noreturn]] void RaiseClosedGracefully() {
  throw EQnConnClosedGracefully("Connection Closed Gracefully.");
}

void ClearHighBits(char* data, int64_t count) {
  for (int64_t i = 0; i < count; ++i) data[i] = static_cast<char>(data[i] & 0x7F);
}

// Closes a work span on every path out of a transfer.
class WorkSpan {
 public:
  WorkSpan(TQnComponent& component, TWorkMode mode, int64_t maximum)
      : component_(component), mode_(mode) {
    component_.StartWork(mode_, maximum);
  }
  ~WorkSpan() { component_.FinishWork(mode_); }
  WorkSpan(const WorkSpan&) = delete;
  WorkSpan& operator=(const WorkSpan&) = delete;

 private:
  TQnComponent& component_;
  TWorkMode mode_;
};

}  // namespace

TQnTCPConnection::TQnTCPConnection() : last_reply_(std::make_unique<TQnRFCReply>()) {
  pending_input_.OnConsumed = [this](TQnSimpleBuffer*, int64_t count) {
    PendingChanged();
    AddWork(wmRead, count);
  };
}

TQnTCPConnection::~TQnTCPConnection() {
  DropSocket();
  if (owns_io_handler_) {
    owns_io_handler_ = false;
    ReplaceHandler(nullptr);
  }
}

// --- handler and intercept -------------------------------------------------------

void TQnTCPConnection::SetIOHandler(TQnIOHandler* handler) {
  if (handler == IOHandler()) return;
  if (owns_io_handler_) {
    owns_io_handler_ = false;
    ReplaceHandler(handler);
  } else {
    TQnIOHandler* old = IOHandler();
    if (old != nullptr) RemoveFreeNotification(old);
    std::lock_guard<std::recursive_mutex> write_lock(write_mutex_);
    std::lock_guard<std::mutex> lock(handler_mutex_);
    io_handler_.store(handler);
    socket_handler_.store(handler != nullptr ? handler->SocketTransport() : nullptr);
  }
  if (handler != nullptr) FreeNotification(handler);
}

void TQnTCPConnection::ReplaceHandler(TQnIOHandler* handler) {
  TQnIOHandler* old = nullptr;
  {
    // A writer on another thread uses the handler under the write lock, and
    // DropSocket under the handler lock; once both are held nobody is inside
    // the old handler, and afterwards everybody sees the new one.
    std::lock_guard<std::recursive_mutex> write_lock(write_mutex_);
    std::lock_guard<std::mutex> lock(handler_mutex_);
    old = io_handler_.exchange(handler);
    socket_handler_.store(handler != nullptr ? handler->SocketTransport() : nullptr);
  }
  if (old != nullptr && old != handler) {
    RemoveFreeNotification(old);
    delete old;
  }
}

void TQnTCPConnection::SetIntercept(TQnConnectionIntercept* intercept) {
  if (intercept_ != nullptr && intercept_ != intercept) RemoveFreeNotification(intercept_);
  intercept_ = intercept;
  if (intercept != nullptr) FreeNotification(intercept);
}

void TQnTCPConnection::Notification(TQnBaseComponent* component, TOperation operation) {
  if (operation != TOperation::opRemove) return;
  if (component == intercept_) intercept_ = nullptr;
  if (component != nullptr && component == IOHandler()) {
    std::lock_guard<std::recursive_mutex> write_lock(write_mutex_);
    std::lock_guard<std::mutex> lock(handler_mutex_);
    io_handler_.store(nullptr);
    socket_handler_.store(nullptr);
    owns_io_handler_ = false;
  }
}

// --- receiving and closed detection ------------------------------------------------

TQnIOHandlerSocket* TQnTCPConnection::PlainSocketHandler() const {
  TQnIOHandlerSocket* handler = SocketHandler();
  return handler != nullptr && static_cast<TQnIOHandler*>(handler) == IOHandler() ? handler
                                                                                 : nullptr;
}

int TQnTCPConnection::ResolveWait(int wait) const {
  if (wait == WaitDefault) return read_timeout_ > 0 ? read_timeout_ : WaitForever;
  return wait < 0 ? WaitForever : wait;
}

void TQnTCPConnection::PendingChanged() { pending_size_.store(pending_input_.Size()); }

int TQnTCPConnection::ReceiveBlock(TQnIOHandler& handler) {
  const int size = std::max(1, recv_buffer_size_);
  int received = 0;
  if (intercept_ == nullptr && size <= kSmallReceive && pending_input_.Size() == 0) {
    // A connection that waits for a short line (an idle session does so for
    // hours) holds no buffer meanwhile: the block lands on the stack first.
    char block[kSmallReceive];
    received = handler.ReceiveSome(block, size);
    if (received > 0) {
      if (ascii_filter_) ClearHighBits(block, received);
      pending_input_.Append(block, received);
    }
  } else if (intercept_ == nullptr) {
    // Straight into the end of the input buffer: no second copy, and no
    // buffer kept by an idle connection whose input has all been consumed.
    char* space = pending_input_.ReserveSpace(size);
    received = handler.ReceiveSome(space, size);
    if (received > 0) {
      if (ascii_filter_) ClearHighBits(space, received);
      pending_input_.CommitSpace(received);
    } else if (pending_input_.Size() == 0) {
      pending_input_.EmptyBuffer();
    }
  } else {
    receive_chunk_.SetSize(size);
    received = handler.ReceiveSome(receive_chunk_.Memory(), size);
    if (received > 0) {
      receive_chunk_.SetSize(received);
      receive_chunk_.SetPosition(0);
      intercept_->FilterIncoming(receive_chunk_);
      const int64_t filtered = receive_chunk_.Size();
      if (ascii_filter_) ClearHighBits(receive_chunk_.Memory(), filtered);
      pending_input_.Append(receive_chunk_.Memory(), filtered);
      received = static_cast<int>(filtered);
      // A filter that swallowed the whole block leaves 0 here; that is no close.
      if (received == 0) received = -2;
    }
  }
  PendingChanged();
  return received;
}

int TQnTCPConnection::ReceiveWaiting(TQnIOHandler& handler) {
  // A socket released by another thread ends the read as a wait on it does:
  // with EQnConnClosedGracefully, before, during or after the receive.
  if (!handler.IsOpen()) RaiseClosedGracefully();
  int count;
  try {
    count = ReceiveBlock(handler);
  } catch (const EQnClosedSocket&) {
    if (!handler.IsOpen()) RaiseClosedGracefully();
    throw;
  }
  if (count <= 0 && count != -2 && !handler.IsOpen()) RaiseClosedGracefully();
  return count;
}

int TQnTCPConnection::FillInputBuffer(bool raise_if_closed, int wait, bool raise_on_timeout) {
  wait = ResolveWait(wait);
  CheckClosed(raise_if_closed, false);
  if (!IsConnected()) {
    if (raise_if_closed) throw EQnNotConnected("Not Connected");
    return 0;
  }
  int count = 0;
  do {
    TQnIOHandler* handler = IOHandler();
    if (handler == nullptr) {
      if (raise_if_closed) throw EQnNotConnected("Not Connected");
      return 0;
    }
    // Without a limit a blocking receive is the wait itself (a release from
    // another thread wakes it with 0): one system call per block, not two.
    const bool receive_waits = wait == WaitForever && handler == SocketHandler();
    if (receive_waits) {
      count = ReceiveWaiting(*handler);
    } else {
      if (!handler->WaitForData(wait)) {
        if (raise_on_timeout) throw EQnReadTimeout("Read Timeout");
        return -1;
      }
      count = ReceiveBlock(*handler);
    }
    if (count == -2) {
      count = 0;  // filtered away: wait for the next block
      continue;
    }
    // The end that ShutdownReceive made is no close: the connection stays
    // open for what is still to be written.
    if (count == 0 && receive_shut_.exchange(false)) RaiseClosedGracefully();
    // Only ever set here: a write on another thread must not undo a close that
    // this reader has seen, nor the reverse.
    if (count == 0) known_closed_.store(true);
    if (count < 0) {
      TQnStack& stack = *StackInstance();
      if (stack.CheckResult(count, kTolerableReceiveErrors)) {
        const int error = stack.LastErrorNumber();
        count = 0;
        DropSocket();
        if (pending_input_.Size() == 0) stack.ThrowSocketError(error);
      }
    }
    CheckClosed(raise_if_closed, false);
  } while (count == 0 && IsConnected());
  return count;
}

int TQnTCPConnection::FillInputBufferOrWake(const TWakeSignal& wake) {
  CheckClosed(true, false);
  TQnIOHandler* handler = IOHandler();
  if (handler == nullptr) throw EQnNotConnected("Not Connected");
  if (!handler->WaitForDataOrWake(kSelectNoLimit, wake)) return -1;
  // Ready: what the wait found is taken without waiting again.
  return FillInputBuffer(true, 0, false);
}

void TQnTCPConnection::CheckClosed(bool raise, bool ignore_buffer) {
  TQnIOHandler* handler = IOHandler();
  bool closed = false;
  if (known_closed_.load() || handler == nullptr) {
    if (handler != nullptr) {
      // The reader and a writer may both get here; only one of them reports.
      if (handler->IsOpen()) {
        DropSocket();
        if (!disconnect_reported_.exchange(true)) {
          ReportStatus(hsDisconnected);
          NotifyDisconnected();
        }
      }
      closed = true;
    }
  } else {
    closed = !handler->IsOpen();
  }
  // The size is read through its atomic copy: a writer on another thread
  // checks here too while the reader consumes input.
  if (closed && raise && (ignore_buffer || pending_size_.load() == 0)) RaiseClosedGracefully();
}

void TQnTCPConnection::ProbeClosed(bool raise) { FillInputBuffer(raise, 1, false); }

bool TQnTCPConnection::IsConnected() {
  CheckClosed(false, false);
  TQnIOHandler* handler = IOHandler();
  return handler != nullptr && handler->IsOpen();
}

// --- reading -------------------------------------------------------------------------

std::string TQnTCPConnection::ReadLine(std::string_view terminator, int wait, int max_length) {
  if (max_length < 0) max_length = max_line_length_;
  if (terminator.empty()) terminator = "\n";
  const auto terminator_length = static_cast<int64_t>(terminator.size());
  last_line_split_ = false;
  last_line_timed_out_ = false;

  const auto over_long = [this, max_length]() -> std::string {
    if (max_line_action_ == maException) {
      throw EQnReadLnMaxLineLengthExceeded("Max line length exceeded.");
    }
    last_line_split_ = true;
    return pending_input_.TakeText(max_length);
  };

  int64_t searched = 0;  // bytes of the input already searched in this call
  int64_t found = 0;     // 1-based position of the terminator
  for (;;) {
    const int64_t size = pending_input_.Size();
    if (size > searched) {
      // Back up so that a terminator split across two receives is found.
      const int64_t start = std::max<int64_t>(0, searched - (terminator_length - 1));
      const int position =
          FindInMemory(terminator, pending_input_.UnreadStart() + start, size - start);
      searched = size;
      if (position > 0) found = start + position;
    }
    if (found > 0) {
      if (max_length != 0 && found - 1 > max_length) return over_long();
      break;
    }
    if (max_length != 0 && size > max_length) return over_long();
    CheckClosed(true, true);
    const int result = FillInputBuffer(true, wait, wait == WaitDefault);
    // 0: the peer closed with an incomplete line buffered; -1: an explicit
    // wait expired. Either way no line, and the partial one stays buffered.
    if (result <= 0) {
      last_line_timed_out_ = true;
      return std::string();
    }
  }
  std::string line = pending_input_.TakeText(found - 1 + terminator_length);
  line.resize(line.size() - terminator.size());
  if (terminator == "\n" && !line.empty() && line.back() == '\r') line.pop_back();
  // Seen as it is read, not as it is run: a command held during a transfer
  // runs later, and would be seen twice.
  if (!line.empty() && observed_.load(std::memory_order_relaxed)) {
    if (const std::shared_ptr<TQnLineObserver> observer = LineObserver()) {
      observer->LineRead(line);
    }
  }
  return line;
}

std::string TQnTCPConnection::ReadNonEmptyLine(int max_tries) {
  std::string line;
  int tries = 0;
  do {
    line = Trim(ReadLine());
    ++tries;
  } while (line.empty() && tries < max_tries);
  return line;
}

void TQnTCPConnection::WaitForBuffered(int64_t count) {
  while (pending_input_.Size() < count) {
    FillInputBuffer(true, WaitDefault, true);
    CheckClosed(true, true);
  }
}

void TQnTCPConnection::ReadBytes(void* buffer, int count) {
  if (count <= 0 || buffer == nullptr) return;
  WaitForBuffered(count);
  std::memcpy(buffer, pending_input_.UnreadStart(), static_cast<size_t>(count));
  pending_input_.Discard(count);
}

int32_t TQnTCPConnection::ReadInt32(bool convert) {
  uint32_t value = 0;
  ReadBytes(&value, sizeof(value));
  if (convert) value = StackInstance()->NetToHost32(value);
  return static_cast<int32_t>(value);
}

std::string TQnTCPConnection::TakeAvailable() {
  if (IsConnected()) FillInputBuffer(false, WaitDefault, true);
  return pending_input_.TakeText(pending_input_.Size());
}

std::string TQnTCPConnection::ReadUntilClosed() {
  WorkSpan span(*this, wmRead, 0);
  std::string text;
  while (IsConnected()) text += TakeAvailable();
  return text;
}

// --- replies -------------------------------------------------------------------------

void TQnTCPConnection::ReadReply() {
  TStringList lines;
  const std::string first = ReadNonEmptyLine();
  lines.Add(first);
  if (first.size() > 3 && first[3] == '-') {
    const std::string last_prefix = first.substr(0, 3) + " ";
    for (;;) {
      const std::string line = ReadNonEmptyLine();
      lines.Add(line);
      if (line.size() < 4 || SameText(std::string_view(line).substr(0, 4), last_prefix)) break;
    }
  }
  last_reply_->ParseLines(lines);
}

int TQnTCPConnection::ReadReplyExpecting(const std::vector<int>& allowed) {
  ReadReply();
  return CheckReplyCode(static_cast<int16_t>(last_reply_->NumericCode() & 0xFFFF), allowed);
}

int TQnTCPConnection::CheckReplyCode(int code, const std::vector<int>& allowed) {
  if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), code) == allowed.end()) {
    throw EQnProtocolReplyError(code, ReplyErrorMessage());
  }
  return code;
}

void TQnTCPConnection::RaiseReplyError() {
  throw EQnProtocolReplyError(last_reply_->NumericCode(), ReplyErrorMessage());
}

std::string TQnTCPConnection::ReplyErrorMessage() const { return last_reply_->Text().Text(); }

int TQnTCPConnection::SendCommand(std::string_view command, const std::vector<int>& allowed) {
  WriteLine(command);
  return ReadReplyExpecting(allowed);
}

// --- writing -------------------------------------------------------------------------

void TQnTCPConnection::CheckWritable() {
  CheckClosed(true, true);
  if (!IsConnected()) throw EQnNotConnected("Not Connected");
}

void TQnTCPConnection::CheckSent(int64_t result) {
  if (result == 0) known_closed_.store(true);
  CheckClosed(true, false);
  if (result >= 0) return;
  TQnStack& stack = *StackInstance();
  if (stack.CheckResult(static_cast<int>(result), kPeerGoneSendErrors)) {
    // The number recorded by the check: dropping the socket makes further
    // calls that may change the thread's last error.
    const int error = stack.LastErrorNumber();
    DropSocket();
    stack.ThrowSocketError(error);
  }
}

void TQnTCPConnection::SendAll(const char* data, int64_t count) {
  int64_t sent = 0;
  while (sent < count) {
    TQnIOHandler* handler = IOHandler();
    if (handler == nullptr) throw EQnNotConnected("Not Connected");
    const int result =
        handler->SendSome(data + sent, static_cast<int>(std::min(count - sent, kMaxSendCall)));
    CheckSent(result);
    AddWork(wmWrite, result);
    sent += result;
  }
}

void TQnTCPConnection::WriteBytes(const void* buffer, int64_t count) {
  if (count <= 0 || buffer == nullptr) return;
  std::lock_guard<std::recursive_mutex> lock(write_mutex_);
  CheckWritable();
  if (intercept_ == nullptr) {
    // Without an intercept nothing can change the bytes, so they go out from
    // the caller's memory.
    SendAll(static_cast<const char*>(buffer), count);
    return;
  }
  TQnSimpleBuffer outgoing;
  outgoing.Append(buffer, count);
  outgoing.SetPosition(0);
  intercept_->FilterOutgoing(outgoing);
  SendAll(outgoing.Memory(), outgoing.Size());
}

void TQnTCPConnection::WriteText(std::string_view text) {
  if (text.empty()) return;
  WriteBytes(text.data(), static_cast<int64_t>(text.size()));
}

void TQnTCPConnection::WriteLine(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 2);
  line.append(text);
  line.append("\r\n");
  WriteText(line);
}

void TQnTCPConnection::WriteLines(const TStringList& lines, bool write_count) {
  if (write_count) WriteInt32(lines.Count(), true);
  WriteLineBatch(lines, false);
}

void TQnTCPConnection::WriteDotTerminated(const TStringList& lines) {
  WriteLineBatch(lines, true);
  WriteLine(".");
}

void TQnTCPConnection::WriteLineBatch(const TStringList& lines, bool escape_dot) {
  const auto line_text = [escape_dot](const std::string& text) -> std::string_view {
    return escape_dot && text == "." ? std::string_view("..") : std::string_view(text);
  };
  if (intercept_ != nullptr) {
    // An intercept sees every line as a block of its own.
    for (const auto& line : lines) WriteLine(line_text(line.text));
    return;
  }
  // Without an intercept only the number of sends can tell the lines apart,
  // so they go out in blocks of up to SendBufferSize: a listing of thousands of
  // lines takes a handful of sends instead of thousands.
  const size_t block_size = static_cast<size_t>(std::max(1, send_buffer_size_));
  std::string block;
  for (const auto& line : lines) {
    const std::string_view text = line_text(line.text);
    if (!block.empty() && block.size() + text.size() + 2 > block_size) {
      WriteText(block);
      block.clear();
    }
    if (block.capacity() == 0) block.reserve(block_size);
    block.append(text);
    block.append("\r\n");
  }
  WriteText(block);
}

void TQnTCPConnection::WriteInt32(int32_t value, bool convert) {
  uint32_t wire = static_cast<uint32_t>(value);
  if (convert) wire = StackInstance()->HostToNet32(wire);
  WriteBytes(&wire, sizeof(wire));
}

void TQnTCPConnection::SendReply(const TQnRFCReply& reply) {
  if (!reply.HasContent()) return;
  WriteText(reply.WireText());
  if (!observed_.load(std::memory_order_relaxed)) return;
  if (const std::shared_ptr<TQnLineObserver> observer = LineObserver()) {
    observer->ReplyWritten(reply);
  }
}

void TQnTCPConnection::SetLineObserver(std::shared_ptr<TQnLineObserver> observer) {
  std::lock_guard<std::mutex> lock(observer_mutex_);
  observed_.store(observer != nullptr);
  line_observer_ = std::move(observer);
}

std::shared_ptr<TQnLineObserver> TQnTCPConnection::LineObserver() const {
  if (!observed_.load(std::memory_order_relaxed)) return nullptr;
  std::lock_guard<std::mutex> lock(observer_mutex_);
  return line_observer_;
}

// --- streams -------------------------------------------------------------------------

void TQnTCPConnection::SendStream(TStream& stream, bool from_start, bool write_size,
                                  int64_t size) {
  TransferStream(stream, from_start, write_size, size, true);
}

void TQnTCPConnection::TransferStream(TStream& stream, bool from_start, bool write_size,
                                      int64_t size, bool allow_file_send) {
  if (from_start) stream.SetPosition(0);
  const int64_t start = stream.Position();
  const int64_t end = size == 0 ? stream.Size() : start + size;
  const int64_t count = std::max<int64_t>(0, end - start);
  if (write_size) WriteInt32(static_cast<int32_t>(count), true);
  WorkSpan span(*this, wmWrite, count);
  if (count == 0) return;
  if (pace_.Limited()) {
    SendPaced(stream, start, count, allow_file_send);
    return;
  }

  if (allow_file_send && count > kSmallSendLimit) {
    if (auto* file = dynamic_cast<TFileStream*>(&stream)) {
      if (TrySendFileRange(*file, start, count)) return;
    }
  }
  if (count > kOverlapMinimum && intercept_ == nullptr && RoomForSealingThread()) {
    // The write lock for the whole send: nobody replaces the handler meanwhile.
    std::lock_guard<std::recursive_mutex> lock(write_mutex_);
    CheckWritable();
    if (auto* tls = dynamic_cast<TQnIOHandlerTLS*>(IOHandler())) {
      SendSealed(*tls, stream, start, count);
      return;
    }
  }
  const int64_t chunk_size = std::min<int64_t>(std::max(1, send_buffer_size_), count);
  const PageAlignedBlock chunk(static_cast<size_t>(chunk_size));
  TSendSizer sizer(chunk_size);
  int64_t position = start;
  while (position < end) {
    const int64_t wanted = std::min({end - position, chunk_size, sizer.Next()});
    const int64_t delivered = stream.Read(chunk.get(), wanted);
    if (delivered <= 0) throw EQnNoDataToRead("No data to read.");
    WriteBytes(chunk.get(), delivered);
    sizer.Moved(delivered);
    position += delivered;
  }
}

void TQnTCPConnection::SendSealed(TQnIOHandlerTLS& tls, TStream& stream, int64_t start,
                                  int64_t count) {
  const int64_t end = start + count;
  int64_t read_to = start;  // the filling thread's
  int64_t sent_to = start;  // this thread's
  // Left after what went out, as the other ways leave it; the filling thread
  // has ended by then.
  struct PositionAfter {
    TStream& stream;
    const int64_t& sent_to;
    ~PositionAfter() {
      try {
        stream.SetPosition(sent_to);
      } catch (...) {
        // Tidying up; the transfer's own error stays.
      }
    }
  } position_after{stream, sent_to};
  tls.SendFilled(
      [&](char* block, size_t capacity) -> size_t {
        if (read_to >= end) return 0;
        const int64_t delivered =
            stream.Read(block, std::min(end - read_to, static_cast<int64_t>(capacity)));
        if (delivered <= 0) throw EQnNoDataToRead("No data to read.");
        read_to += delivered;
        return static_cast<size_t>(delivered);
      },
      [&](int result) {
        CheckSent(result);
        AddWork(wmWrite, result);
        sent_to += result;
      });
}

void TQnTCPConnection::SendPaced(TStream& stream, int64_t start, int64_t count,
                                 bool allow_file_send) {
  auto* file = allow_file_send ? dynamic_cast<TFileStream*>(&stream) : nullptr;
  const int64_t chunk_size = std::min<int64_t>(std::max(1, send_buffer_size_), count);
  std::unique_ptr<PageAlignedBlock> chunk;  // made once the buffered way is taken
  int64_t position = start;
  const int64_t end = start + count;
  while (position < end) {
    // Asked again for every block: a limit that changed applies at once.
    const int64_t block = pace_.BlockSize(end - position);
    if (file != nullptr && block > kSmallSendLimit) {
      if (TrySendFileRange(*file, position, block)) {
        position += block;
        pace_.Moved(block);
        continue;
      }
      file = nullptr;  // a file the kernel cannot send: the buffered way
    }
    if (!chunk) chunk = std::make_unique<PageAlignedBlock>(static_cast<size_t>(chunk_size));
    const int64_t delivered = stream.Read(chunk->get(), std::min(block, chunk_size));
    if (delivered <= 0) throw EQnNoDataToRead("No data to read.");
    WriteBytes(chunk->get(), delivered);
    position += delivered;
    pace_.Moved(delivered);
  }
}

bool TQnTCPConnection::TrySendFileRange(TFileStream& file, int64_t start, int64_t count) {
  if (intercept_ != nullptr) return false;
  TQnIOHandlerSocket* handler = PlainSocketHandler();
  if (handler == nullptr || handler->SocketBinding() == nullptr) return false;
  TQnStack& stack = *StackInstance();
  int64_t sent = 0;
  // The stream is left positioned after what went out, as the buffered path
  // leaves it, also when the transfer fails.
  struct PositionAfter {
    TFileStream& file;
    const int64_t& sent;
    int64_t start;
    ~PositionAfter() { file.SetPosition(start + sent); }
  } position_after{file, sent, start};

  TSendSizer sizer(kFileSendChunk);
  while (sent < count) {
    std::lock_guard<std::recursive_mutex> lock(write_mutex_);
    CheckWritable();
    const int64_t wanted = std::min(count - sent, sizer.Next());
    const int64_t result = stack.TransmitWholeFile(handler->SocketBinding()->SocketHandle(),
                                                   file.Handle(), start + sent, wanted);
    sizer.Moved(result);
    // A file the kernel cannot send (not a regular file, say) goes the
    // buffered way, as long as nothing was sent yet.
    if (result < 0 && sent == 0 && stack.LastSocketError() == kSocketErrorInvalidArgument) {
      return false;
    }
    CheckSent(result);
    AddWork(wmWrite, result);
    sent += result;
    if (result < wanted) throw EQnNoDataToRead("No data to read.");
  }
  return true;
}

void TQnTCPConnection::ReceiveStream(TStream& stream, int64_t count, bool until_closed) {
  if (count == -1 && !until_closed) count = ReadInt32(true);
  if (count >= 0) {
    const int64_t position = stream.Position();
    stream.SetSize(position + count);
    stream.SetPosition(position);
  }
  // Until the peer closes there is no limit: an upload may exceed 2 GiB.
  int64_t remaining = until_closed ? INT64_MAX : std::max<int64_t>(0, count);

  struct CutAtPosition {
    TStream& stream;
    ~CutAtPosition() {
      try {
        const int64_t position = stream.Position();
        if (stream.Size() > position) stream.SetSize(position);
      } catch (...) {
        // Cutting is tidying up after the transfer; its own failure must not
        // replace the transfer's error.
      }
    }
  } cut_at_position{stream};
  WorkSpan span(*this, wmRead, until_closed ? 0 : remaining);

  const int64_t buffered = std::min(pending_input_.Size(), remaining);
  if (buffered > 0) {
    stream.WriteBuffer(pending_input_.UnreadStart(), buffered);
    pending_input_.Discard(buffered);
    remaining -= buffered;
    pace_.Moved(buffered);
  }
  const int64_t chunk = std::min<int64_t>(remaining, std::max(1, recv_buffer_size_));
  // Only until the close: a counted receive cut short keeps its partial chunk
  // in the input buffer, which bytes moved by the kernel could not.
  int64_t room = 0;
  TFileStream* kernel_target = until_closed ? KernelReceiveTarget(stream, room) : nullptr;
  if (until_closed && kernel_target == nullptr && intercept_ == nullptr && !ascii_filter_ &&
      PlainSocketHandler() == nullptr && pending_input_.Size() == 0) {
    // A handler that changes the bytes (TLS): each block goes from one buffer
    // to the stream. Through the input buffer it would be moved again to the
    // front after each write, and the buffer freed and grown anew whenever a
    // write emptied it.
    const auto receive = [&](char* target, size_t capacity) -> size_t {
      if (remaining <= 0 || !IsConnected()) return 0;
      int received = 0;
      try {
        received = ReceiveIntoBlock(
            target, static_cast<int>(pace_.BlockSize(
                        std::min(remaining, static_cast<int64_t>(capacity)))));
      } catch (const EQnConnClosedGracefully&) {
        return 0;
      }
      if (received <= 0) return 0;
      AddWork(wmRead, received);
      remaining -= received;
      pace_.Moved(received);
      return static_cast<size_t>(received);
    };
    const auto write = [&stream](const char* block, size_t size) {
      stream.WriteBuffer(block, static_cast<int64_t>(size));
    };
    // A small upload starts no thread: its blocks go to the stream from here.
    {
      const PageAlignedBlock block(static_cast<size_t>(chunk));
      for (int64_t taken = 0; taken < kOverlapMinimum;) {
        const size_t received = receive(block.get(), static_cast<size_t>(chunk));
        if (received == 0) return;
        write(block.get(), received);
        taken += static_cast<int64_t>(received);
      }
    }
    // A larger one is written on a thread of its own, beside the receives and
    // the cipher of this one.
    PipeBlocks(kOverlapBlockSize, kOverlapBlocks, /*fill_on_helper=*/false, receive, write);
    return;
  }
  while (IsConnected() && remaining > 0) {
    const int64_t wanted = pace_.BlockSize(std::min(remaining, chunk));
    try {
      if (kernel_target != nullptr) {
        // Asked again for each block: a quota's room shrinks with the other
        // uploads of its home too. Past the room the buffered way writes, so
        // that the stream refuses the first byte that does not fit.
        kernel_target = stream.KernelTarget(room);
        const int64_t moved = kernel_target != nullptr && room > 0
                                  ? ReceiveIntoFile(*kernel_target, std::min(wanted, room))
                                  : -1;
        if (moved >= 0) {
          stream.KernelWrote();
          remaining -= moved;
          pace_.Moved(moved);
          continue;
        }
        kernel_target = nullptr;  // a file the kernel cannot write: the buffered way
      }
      WaitForBuffered(wanted);
    } catch (const EQnConnClosedGracefully&) {
      if (!until_closed) throw;
      const int64_t left = pending_input_.Size();
      if (left > 0) stream.WriteBuffer(pending_input_.UnreadStart(), left);
      pending_input_.EmptyBuffer();
      PendingChanged();
      AddWork(wmRead, left);  // consumed like the rest, though not through Discard
      remaining -= left;
      pace_.Moved(left);
      continue;
    }
    // Written from the input buffer itself: the bytes need no transfer buffer.
    stream.WriteBuffer(pending_input_.UnreadStart(), wanted);
    pending_input_.Discard(wanted);
    remaining -= wanted;
    pace_.Moved(wanted);
  }
}

int TQnTCPConnection::ReceiveIntoBlock(char* target, int size) {
  const int wait = ResolveWait(WaitDefault);
  CheckClosed(true, false);
  if (!IsConnected()) throw EQnNotConnected("Not Connected");
  TQnIOHandler* handler = IOHandler();
  if (handler == nullptr) throw EQnNotConnected("Not Connected");
  if (!handler->WaitForData(wait)) throw EQnReadTimeout("Read Timeout");
  if (!handler->IsOpen()) RaiseClosedGracefully();
  const int count = handler->ReceiveSome(target, size);
  if (count > 0) return count;
  known_closed_.store(true);
  if (count < 0) {
    TQnStack& stack = *StackInstance();
    if (stack.CheckResult(count, kTolerableReceiveErrors)) {
      const int error = stack.LastErrorNumber();
      DropSocket();
      stack.ThrowSocketError(error);
    }
  }
  CheckClosed(true, false);
  return 0;
}

TFileStream* TQnTCPConnection::KernelReceiveTarget(TStream& stream, int64_t& room) {
  if (intercept_ != nullptr || ascii_filter_) return nullptr;
  TQnIOHandlerSocket* handler = PlainSocketHandler();
  if (handler == nullptr || handler->SocketBinding() == nullptr) return nullptr;
  return stream.KernelTarget(room);
}

int64_t TQnTCPConnection::ReceiveIntoFile(TFileStream& file, int64_t wanted) {
  // The same checks, waits and failures as FillInputBuffer, with the kernel
  // moving the bytes in place of the receive into the input buffer.
  const int wait = ResolveWait(WaitDefault);
  CheckClosed(true, false);
  if (!IsConnected()) throw EQnNotConnected("Not Connected");
  TQnIOHandlerSocket* handler = PlainSocketHandler();
  if (handler == nullptr || handler->SocketBinding() == nullptr) {
    throw EQnNotConnected("Not Connected");
  }
  if (wait != WaitForever && !handler->WaitForData(wait)) throw EQnReadTimeout("Read Timeout");
  TQnStack& stack = *StackInstance();
  int file_error = 0;
  const int64_t result = stack.ReceiveIntoFile(handler->SocketBinding()->SocketHandle(),
                                               file.Handle(), wanted, file_error);
  if (result > 0) {
    AddWork(wmRead, result);
    return result;
  }
  if (result == 0) {
    known_closed_.store(true);
    CheckClosed(true, false);
    return 0;
  }
  if (file_error != 0) {
    throw EWriteError(std::string("Stream write error: ") + std::strerror(file_error));
  }
  const int error = stack.LastSocketError();
  if (error == kSocketErrorInvalidArgument) return -1;
  // A release from another thread: what a wait for the data reports then.
  if (error == kSocketErrorNotSocket && !handler->IsOpen()) RaiseClosedGracefully();
  if (stack.CheckResult(kSocketError, kTolerableReceiveErrors)) {
    const int tolerated = stack.LastErrorNumber();
    DropSocket();
    stack.ThrowSocketError(tolerated);
  }
  return 0;
}

int64_t TQnTCPConnection::SendFile(const std::string& file_name, bool allow_transmit) {
  if (!FileExists(file_name)) {
    throw EQnFileNotFound(StrFormat("File \"%s\" not found", file_name.c_str()));
  }
  TFileStream file(file_name, TFileMode::fmOpenRead, TShareMode::fmShareDenyWrite);
  TransferStream(file, true, false, 0, allow_transmit);
  return file.Size();
}

// --- closing -------------------------------------------------------------------------

void TQnTCPConnection::DropSocket() {
  pace_.Interrupt();
  std::lock_guard<std::mutex> lock(handler_mutex_);
  TQnIOHandler* handler = io_handler_.load();
  if (handler == nullptr) return;
  known_closed_.store(true);
  if (intercept_ != nullptr) intercept_->Detach();
  handler->CloseTransport();
}

void TQnTCPConnection::ShutdownReceive() {
  std::lock_guard<std::mutex> lock(handler_mutex_);
  TQnIOHandlerSocket* socket = socket_handler_.load();
  if (socket == nullptr || socket->SocketBinding() == nullptr) return;
  // Under the handler's lock, so the socket is not closed meanwhile.
  if (!socket->SocketBinding()->HasSocket()) return;
  receive_shut_.store(true);
  StackInstance()->SocketShutdown(socket->SocketBinding()->SocketHandle(), kShutdownReceive);
}

void TQnTCPConnection::CloseConnection() {
  ReportStatus(hsDisconnecting);
  DropSocket();
  if (owns_io_handler_) {
    owns_io_handler_ = false;
    ReplaceHandler(nullptr);
  }
  NotifyDisconnected();
  ReportStatus(hsDisconnected);
}

void TQnTCPConnection::ResetState() {
  pending_input_.EmptyBuffer();
  PendingChanged();
  known_closed_.store(false);
  disconnect_reported_.store(false);
}

void TQnTCPConnection::NotifyDisconnected() {
  if (OnDisconnected) OnDisconnected(this);
}
