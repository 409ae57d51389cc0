/*
 * Ties a client to its IO handler, opens and closes the connection, and applies the TLS policy.
 * Attaching a handler runs up through the three SetIOHandler levels: the base registers for its
 * destruction and takes its work reports, the next hands over host and port, and the last drops a
 * TLS mode the handler cannot serve. Connect then prepares the handler, lets BeforeOpen choose
 * between clear and TLS, and opens it. The Process methods either return, meaning go on, or
 * disconnect and raise.
 */
#include "IdTCPClient.h"

#include "../net/IdIOHandlerSocket.h"

namespace idimap {

// --- TIdTCPConnection -------------------------------------------------------------------------

TIdTCPConnection::TIdTCPConnection(TComponent* owner, TIdReplyClass replyClass)
    : TIdComponent(owner), lastReply_(replyClass()), greeting_(replyClass()) {}

TIdTCPConnection::~TIdTCPConnection() {
  if (ioHandler_ != nullptr) {
    if (ioHandler_->Connected()) ioHandler_->Close();
    // The handler may outlive this object, so both of its links back here are cut.
    ioHandler_->RemoveFreeNotification(this);
    if (ioHandler_->WorkRedirect == this) ioHandler_->WorkRedirect = nullptr;
  }
}

TIdIOHandler& TIdTCPConnection::RequireIOHandler() const {
  if (ioHandler_ == nullptr) throw EIdNotConnected(IdText::NotConnected);
  return *ioHandler_;
}

void TIdTCPConnection::SetIOHandler(TIdIOHandler* handler) {
  if (handler == ioHandler_) return;
  if (ioHandler_ != nullptr) {
    ioHandler_->RemoveFreeNotification(this);
    // The redirect is cleared only while it still points here; another component may have claimed
    // it since.
    if (ioHandler_->WorkRedirect == this) ioHandler_->WorkRedirect = nullptr;
  }
  ioHandler_ = handler;
  if (ioHandler_ != nullptr) {
    ioHandler_->FreeNotification(this);
    ioHandler_->WorkRedirect = this;
  }
  // An owned handler is freed only once it is detached and ioHandler_ already names its successor.
  if (ownedHandler_ && ownedHandler_.get() != handler) ownedHandler_.reset();
}

void TIdTCPConnection::AdoptIOHandler(std::unique_ptr<TIdIOHandler> handler) {
  TIdIOHandler* raw = handler.get();
  // The virtual call detaches and frees an earlier owned handler, and only then is the new one
  // recorded as owned.
  SetIOHandler(raw);
  ownedHandler_ = std::move(handler);
}

void TIdTCPConnection::Notification(TComponent* component, TOperation operation) {
  if (operation == TOperation::opRemove && component == ioHandler_) {
    ioHandler_ = nullptr;
    // The component is already being destroyed, so ownership is given up without deleting it a
    // second time.
    if (ownedHandler_.get() == component) ownedHandler_.release();
  }
  TIdComponent::Notification(component, operation);
}

bool TIdTCPConnection::Connected() const {
  return ioHandler_ != nullptr && ioHandler_->ConnectionUp();
}

void TIdTCPConnection::Disconnect(bool notifyPeer) {
  // The connection is closed whatever the goodbye does; its error, if any, then goes on.
  struct CloseOnExit {
    TIdTCPConnection& self;
    ~CloseOnExit() {
      // This asks whether the handler is open, not whether the connection is up, so a handler left
      // open after the peer hung up is closed too. A second Disconnect finds it closed and fires
      // no event.
      if (self.ioHandler_ != nullptr && self.ioHandler_->Connected()) {
        self.ioHandler_->Close();
        if (self.OnDisconnected) self.OnDisconnected(&self);
      }
    }
  } closer{*this};
  if (notifyPeer && Connected()) DisconnectNotifyPeer();
}

void TIdTCPConnection::RaiseLastReplyError() {
  lastReply_->RaiseErrorForReply();
}

// --- TIdTCPClientCustom -----------------------------------------------------------------------

void TIdTCPClientCustom::SetHost(const String& value) {
  host_ = value;
  if (IOHandler() != nullptr) IOHandler()->Host = value;
}

void TIdTCPClientCustom::SetPort(uint16_t value) {
  port_ = value;
  if (IOHandler() != nullptr) IOHandler()->Port = value;
}

void TIdTCPClientCustom::SetIOHandler(TIdIOHandler* handler) {
  TIdTCPConnection::SetIOHandler(handler);
  if (handler != nullptr) {
    handler->Host = host_;
    handler->Port = port_;
  }
}

void TIdTCPClientCustom::Connect() {
  if (Connected()) throw EIdAlreadyConnected(IdText::AlreadyConnected);
  if (host_.empty()) throw EIdHostRequired(u"");
  if (port_ == 0) throw EIdPortRequired(u"");
  if (IOHandler() == nullptr) AdoptIOHandler(std::make_unique<TIdIOHandlerSocket>());
  TIdIOHandler& io = *IOHandler();
  // The handler's own fields may have changed since it was attached, so the client's values are
  // set again.
  io.Host = host_;
  io.Port = port_;
  io.ReadTimeout = ReadTimeout;
  // Connected() was false above, yet the handler can still be open, for instance after the peer
  // ended the connection.
  if (io.Connected()) io.Close();
  BeforeOpen();
  try {
    io.Open();
  } catch (...) {
    io.Close();
    throw;
  }
  if (OnConnected) OnConnected(this);
}

// --- TIdExplicitTLSClient ---------------------------------------------------------------------

void TIdExplicitTLSClient::SetUseTLS(TIdUseTLS value) {
  if (Connected()) throw EIdTLSClientCanNotSetWhileConnected(IdText::TLSCanNotSetWhileConnected);
  if (Loading) {
    useTLS_ = value;
    return;
  }
  // This test comes before the equality test, so even setting the current TLS mode again raises
  // without a capable handler.
  if (value != utNoTLSSupport && (IOHandler() == nullptr || !IOHandler()->IsTLSCapable())) {
    throw EIdTLSClientSSLIOHandlerRequred(IdText::TLSIOHandlerRequired);
  }
  if (value == useTLS_) return;
  if (value == utUseImplicitTLS) {
    // Only a default port follows the mode. With RegularPort 143 and ImplicitTLSPort 993,
    // switching to implicit TLS turns 143 into 993 but leaves 1143 alone.
    if (Port() == RegularPort) SetPort(ImplicitTLSPort);
  } else if (Port() == ImplicitTLSPort) {
    SetPort(RegularPort);
  }
  useTLS_ = value;
}

void TIdExplicitTLSClient::SetIOHandler(TIdIOHandler* handler) {
  TIdTCPClientCustom::SetIOHandler(handler);
  if (!Loading && useTLS_ != utNoTLSSupport && (handler == nullptr || !handler->IsTLSCapable())) {
    SetUseTLS(utNoTLSSupport);
  }
}

void TIdExplicitTLSClient::Loaded() {
  // Loading must end first; otherwise SetUseTLS would just store the value and skip the port
  // change.
  Loading = false;
  if (useTLS_ != utNoTLSSupport && (IOHandler() == nullptr || !IOHandler()->IsTLSCapable())) {
    SetUseTLS(utNoTLSSupport);
  }
}

bool TIdExplicitTLSClient::TLSActive() const {
  return IOHandler() != nullptr && IOHandler()->TLSActive();
}

void TIdExplicitTLSClient::BeforeOpen() {
  TIdIOHandler& io = *IOHandler();
  // Set for both cases because TLSHandshake leaves PassThrough off, and a later STARTTLS
  // connection must open in the clear again.
  if (io.IsTLSCapable()) io.PassThrough = useTLS_ != utUseImplicitTLS;
}

void TIdExplicitTLSClient::TLSHandshake() {
  try {
    IOHandler()->PassThrough = false;
    IOHandler()->StartTLS();
  } catch (const EIdException&) {
    // If this returns, the event chose to continue and TLSHandshake returns normally. Exceptions
    // other than EIdException bypass the policy.
    ProcessTLSHandShakeFailed();
  }
}

namespace {

// Asks a policy question: the handler (when there is one) may change the default answer.
bool AskToContinue(const TIdOnTLSNegotiationFailure& handler, TObject* sender, bool answer) {
  // The handler changes the local copy by reference; with no handler the caller's default stands.
  if (handler) handler(sender, answer);
  return answer;
}

}  // namespace

void TIdExplicitTLSClient::ProcessTLSNotAvail() {
  // The mode is tested first, so the event is not asked in other modes.
  if (useTLS_ == utUseExplicitTLS && AskToContinue(OnTLSNotAvailable, this, true)) return;
  Disconnect(true);
  throw EIdTLSClientTLSNotAvailable(IdText::TLSNegotiationFailed);
}

void TIdExplicitTLSClient::ProcessTLSNegCmdFailed() {
  if (useTLS_ == utUseExplicitTLS) {
    if (AskToContinue(OnTLSNegCmdFailed, this, false)) return;
    Disconnect(true);
    throw EIdTLSClientTLSNotAvailable(IdText::TLSNegotiationFailed);
  }
  Disconnect(true);
  throw EIdTLSClientTLSNotAvailable(IdText::TLSNotAvailable);
}

void TIdExplicitTLSClient::ProcessTLSHandShakeFailed() {
  if (useTLS_ == utUseExplicitTLS && AskToContinue(OnTLSHandShakeFailed, this, false)) return;
  Disconnect(true);
  throw EIdTLSClientTLSHandShakeFailed(IdText::TLSNotAvailable);
}

}  // namespace idimap
