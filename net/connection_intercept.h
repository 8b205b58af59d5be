#ifndef QNT_NET_CONNECTION_INTERCEPT_H_
#define QNT_NET_CONNECTION_INTERCEPT_H_

#include <functional>

#include "platform/component.h"
#include "platform/stream.h"

class TQnTCPConnection;
class TQnConnectionIntercept;

using TQnInterceptNotifyEvent = std::function<void(TQnConnectionIntercept* ASender)>;
using TQnInterceptStreamEvent =
    std::function<void(TQnConnectionIntercept* ASender, TStream& AStream)>;

// A hook between a connection and its I/O handler that sees every received and
// sent block and may change it. An optional InnerIntercept sits nearer the
// socket: it sees received bytes first and bytes to be sent last. The intercept
// does not own the connection or the inner intercept.
//
// Threads: driven by the thread of the connection operation that calls it
// (FilterIncoming by the reader, FilterOutgoing by the writer); not locked.
class TQnConnectionIntercept : public TQnBaseComponent {
 public:
  TQnConnectionIntercept() = default;

  // AttachedConnection := connection, OnConnect, then ChainConnect.
  virtual void AttachTo(TQnTCPConnection* connection);
  // ChainDisconnect, OnDisconnect, then AttachedConnection := none.
  virtual void Detach();
  // ChainReceive, then OnReceive (self, stream) and a rewind, for a block at
  // position 0; the stream's size afterwards is the block's length.
  virtual void FilterIncoming(TStream& stream);
  // OnSend (self, stream) and a rewind, then ChainSend.
  virtual void FilterOutgoing(TStream& stream);

  TQnTCPConnection* AttachedConnection() const { return attached_connection_; }
  TQnConnectionIntercept* InnerIntercept() const { return inner_intercept_; }
  // Remembers `inner` (not owned) and forgets it when it is destroyed.
  void SetInnerIntercept(TQnConnectionIntercept* inner);
  bool ClientSide() const { return client_side_; }
  void SetClientSide(bool client_side) { client_side_ = client_side; }

  TQnInterceptNotifyEvent OnConnect;
  TQnInterceptNotifyEvent OnDisconnect;
  TQnInterceptStreamEvent OnReceive;
  TQnInterceptStreamEvent OnSend;

 protected:
  virtual void ChainConnect(TQnTCPConnection* connection);
  virtual void ChainDisconnect();
  virtual void ChainReceive(TStream& stream);
  virtual void ChainSend(TStream& stream);
  void Notification(TQnBaseComponent* component, TOperation operation) override;

 private:
  TQnTCPConnection* attached_connection_ = nullptr;
  TQnConnectionIntercept* inner_intercept_ = nullptr;
  bool client_side_ = true;
};

#endif  // QNT_NET_CONNECTION_INTERCEPT_H_
