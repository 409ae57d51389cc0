/// \file
/// The transport client bases: a connection with its IO handler and reply record, a TCP client
/// with host, port and credentials, and a client that can run TLS implicitly or by STARTTLS.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "../core/IdComponent.h"
#include "../io/IdIOHandler.h"
#include "IdReply.h"

namespace idimap {

using TIdNotifyEvent = std::function<void(TObject* ASender)>;
using TIdStatusEvent = std::function<void(TObject* ASender, const String& AStatusText)>;
/// A TLS policy question: VContinue holds the default answer and may be changed.
using TIdOnTLSNegotiationFailure = std::function<void(TObject* ASender, bool& VContinue)>;
using TIdReplyClass = std::function<std::unique_ptr<TIdReply>()>;

class TIdTCPConnection : public TIdComponent {
 public:
  /// replyClass creates the reply records (LastReply and the greeting record).
  TIdTCPConnection(TComponent* owner, TIdReplyClass replyClass);
  ~TIdTCPConnection() override;

  TIdIOHandler* IOHandler() const { return ioHandler_; }
  /// Attaches a handler (or none). The connection registers for its free notification and
  /// routes its work reports here.
  virtual void SetIOHandler(TIdIOHandler* handler);

  TIdReply& LastReply() { return *lastReply_; }
  const TIdReply& LastReply() const { return *lastReply_; }
  TIdReply& GreetingReply() { return *greeting_; }

  /// Whether the connection is up: the handler's ConnectionUp (open, not ended by the peer with
  /// nothing left to read, no failed read).
  virtual bool Connected() const;
  /// Closes the connection: with notifyPeer and while up, DisconnectNotifyPeer first; then the
  /// IO handler, when open, is closed and OnDisconnected fired, also when the notification
  /// raised. A connection that is no longer up is closed without a word to the peer.
  virtual void Disconnect(bool notifyPeer);
  void Disconnect() { Disconnect(true); }
  /// Raises the error of LastReply.
  void RaiseLastReplyError();

  TIdNotifyEvent OnConnected;
  TIdNotifyEvent OnDisconnected;
  TIdStatusEvent OnStatus;
  TObject* Intercept = nullptr;  ///< no intercepts are used; kept for the published surface

 protected:
  /// The protocol's goodbye, sent by Disconnect(true) while connected.
  virtual void DisconnectNotifyPeer() {}
  void Notification(TComponent* component, TOperation operation) override;
  /// A handler created by the client itself (for Connect without one) is owned here.
  void AdoptIOHandler(std::unique_ptr<TIdIOHandler> handler);

 private:
  TIdIOHandler* ioHandler_ = nullptr;
  std::unique_ptr<TIdIOHandler> ownedHandler_;
  std::unique_ptr<TIdReply> lastReply_;
  std::unique_ptr<TIdReply> greeting_;
};

class TIdTCPClientCustom : public TIdTCPConnection {
 public:
  using TIdTCPConnection::TIdTCPConnection;

  const String& Host() const { return host_; }
  /// Each setter also passes the value on to an attached IO handler.
  virtual void SetHost(const String& value);
  uint16_t Port() const { return port_; }
  virtual void SetPort(uint16_t value);
  String Username;
  String Password;
  int ReadTimeout = IdTimeoutInfinite;  ///< handed to the IO handler on connect

  void SetIOHandler(TIdIOHandler* handler) override;

  /// Opens the connection: EIdHostRequired for an empty Host, EIdPortRequired for Port 0 (both
  /// with an empty message); creates a plain socket handler when none is attached. What is left
  /// open of a connection that is no longer up is closed first. On failure the handler is closed
  /// before the error leaves.
  virtual void Connect();

 protected:
  /// Runs just before the handler opens (after Host, Port and ReadTimeout are handed over).
  virtual void BeforeOpen() {}

 private:
  String host_;
  uint16_t port_ = 0;
};

/// TIdUseTLS: how the connection uses TLS.
enum TIdUseTLS {
  utNoTLSSupport = 0,
  utUseImplicitTLS = 1,
  utUseRequireTLS = 2,
  utUseExplicitTLS = 3
};

class TIdExplicitTLSClient : public TIdTCPClientCustom {
 public:
  using TIdTCPClientCustom::TIdTCPClientCustom;

  TIdUseTLS UseTLS() const { return useTLS_; }
  /// Raises EIdTLSClientCanNotSetWhileConnected while connected; EIdTLSClientSSLIOHandlerRequred
  /// for a TLS mode without a TLS-capable handler. Swaps RegularPort and ImplicitTLSPort when
  /// moving to or from implicit TLS.
  void SetUseTLS(TIdUseTLS value);
  uint16_t RegularPort = 0;
  uint16_t ImplicitTLSPort = 0;

  void SetIOHandler(TIdIOHandler* handler) override;

  /// Loading from a stored description: while Loading, SetUseTLS only stores its value; Loaded
  /// then applies the handler rule.
  bool Loading = false;
  void Loaded();

  /// Whether TLS is running on the connection now.
  bool TLSActive() const;

  /// Policy questions (VContinue starts with the default answer).
  TIdOnTLSNegotiationFailure OnTLSNotAvailable;     ///< default: go on
  TIdOnTLSNegotiationFailure OnTLSNegCmdFailed;     ///< default: stop
  TIdOnTLSNegotiationFailure OnTLSHandShakeFailed;  ///< default: stop

 protected:
  void BeforeOpen() override;
  /// Switches the open connection to TLS; a failed handshake goes to ProcessTLSHandShakeFailed.
  void TLSHandshake();
  /// The three policy steps for TLS that cannot be had. Each closes (Disconnect(true)) and raises
  /// when the answer is to stop; under utUseRequireTLS the answer is always to stop.
  void ProcessTLSNotAvail();
  void ProcessTLSNegCmdFailed();
  void ProcessTLSHandShakeFailed();

 private:
  TIdUseTLS useTLS_ = utNoTLSSupport;
};

}  // namespace idimap
