/*
 * Passes connection events and data blocks along a linked chain of intercepts. Connecting and
 * sending run the outer handlers first, disconnecting and receiving the inner ones, so received
 * data meets the handlers in the reverse of the sending order.
 */
#include "net/connection_intercept.h"

void TQnConnectionIntercept::AttachTo(TQnTCPConnection* connection) {
  attached_connection_ = connection;
  if (OnConnect) OnConnect(this);
  ChainConnect(connection);
}

void TQnConnectionIntercept::Detach() {
  ChainDisconnect();
  if (OnDisconnect) OnDisconnect(this);
  // Cleared last so that OnDisconnect can still read AttachedConnection.
  attached_connection_ = nullptr;
}

void TQnConnectionIntercept::FilterIncoming(TStream& stream) {
  ChainReceive(stream);
  if (OnReceive) {
    OnReceive(this, stream);
    stream.SetPosition(0);
  }
}

void TQnConnectionIntercept::FilterOutgoing(TStream& stream) {
  if (OnSend) {
    OnSend(this, stream);
    // The handler may leave the position anywhere, and the inner intercept takes the block from 0.
    stream.SetPosition(0);
  }
  ChainSend(stream);
}

void TQnConnectionIntercept::SetInnerIntercept(TQnConnectionIntercept* inner) {
  // Setting the same inner again is fine: it is unregistered here, then registered anew below.
  if (inner_intercept_ != nullptr) RemoveFreeNotification(inner_intercept_);
  inner_intercept_ = inner;
  if (inner != nullptr) FreeNotification(inner);
}

void TQnConnectionIntercept::ChainConnect(TQnTCPConnection* connection) {
  if (inner_intercept_ != nullptr) inner_intercept_->AttachTo(connection);
}

void TQnConnectionIntercept::ChainDisconnect() {
  if (inner_intercept_ != nullptr) inner_intercept_->Detach();
}

void TQnConnectionIntercept::ChainReceive(TStream& stream) {
  if (inner_intercept_ != nullptr) inner_intercept_->FilterIncoming(stream);
}

void TQnConnectionIntercept::ChainSend(TStream& stream) {
  if (inner_intercept_ != nullptr) inner_intercept_->FilterOutgoing(stream);
}

void TQnConnectionIntercept::Notification(TQnBaseComponent* component, TOperation operation) {
  if (operation == TOperation::opRemove && component == inner_intercept_) {
    // Without this the Chain methods would call through a dangling pointer.
    inner_intercept_ = nullptr;
  }
}
