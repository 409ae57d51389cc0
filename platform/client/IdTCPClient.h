/// \file
/// The transport client bases: a connection with its IO handler and reply record, a TCP client
/// with host, port and credentials, and a client that can run TLS implicitly or by STARTTLS.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "../core/IdComponent.h"
#include "IdReply.h"

namespace idimap {

class TIdIOHandler;

/// A notification from ASender (connected, disconnected).
using TIdNotifyEvent = std::function<void(TObject* ASender)>;
/// A status report from ASender in words.
using TIdStatusEvent = std::function<void(TObject* ASender, const String& AStatusText)>;
/// A TLS policy question: VContinue holds the default answer and may be changed.
using TIdOnTLSNegotiationFailure = std::function<void(TObject* ASender, bool& VContinue)>;
/// Makes a new, empty reply record of the protocol's reply class.
using TIdReplyClass = std::function<std::unique_ptr<TIdReply>()>;

/// A connection to a server: the IO handler it runs over (attached or its own), the reply
/// records of the protocol, and the closing of the connection.
class TIdTCPConnection : public TIdComponent {
 public:
  /// replyClass creates the reply records (LastReply and the greeting record).
  TIdTCPConnection(TComponent* owner, TIdReplyClass replyClass);
  ~TIdTCPConnection() override;

  /// The attached IO handler; none before one is attached or made by Connect, and after it
  /// has been destroyed.
  TIdIOHandler* IOHandler() const { return ioHandler_; }
  /// The attached IO handler; raises EIdNotConnected ("Not Connected") when there is none.
  /// Every step that talks to the server gets its transport here.
  TIdIOHandler& RequireIOHandler() const;
  /// Attaches a handler (or none). The connection registers for its free notification and
  /// routes its work reports here.
  virtual void SetIOHandler(TIdIOHandler* handler);

  /// The reply to the last command.
  TIdReply& LastReply() { return *lastReply_; }
  /// \copydoc LastReply()
  const TIdReply& LastReply() const { return *lastReply_; }
  /// A record of the reply class for the server's greeting; filled by the protocol that reads
  /// one into it.
  TIdReply& GreetingReply() { return *greeting_; }

  /// Whether the connection is up: the handler's ConnectionUp (open, not ended by the peer with
  /// nothing left to read, no failed read).
  virtual bool Connected() const;
  /// Closes the connection: with notifyPeer and while up, DisconnectNotifyPeer first; then the
  /// IO handler, when open, is closed and OnDisconnected fired, also when the notification
  /// raised. A connection that is no longer up is closed without a word to the peer.
  virtual void Disconnect(bool notifyPeer);
  /// Disconnect(true): closes with the protocol's goodbye.
  void Disconnect() { Disconnect(true); }
  /// Raises the error of LastReply.
  void RaiseLastReplyError();

  /// Fired by Connect once the handler is open (and TLS, when implicit, is up).
  TIdNotifyEvent OnConnected;
  /// Fired by Disconnect after it has closed an open handler.
  TIdNotifyEvent OnDisconnected;
  /// Status reports; the transport itself sends none.
  TIdStatusEvent OnStatus;
  TObject* Intercept = nullptr;  ///< no intercepts are used; kept for the published surface

 protected:
  /// The protocol's goodbye, sent by Disconnect(true) while connected.
  virtual void DisconnectNotifyPeer() {}
  /// Forgets the IO handler when it is destroyed (and no longer owns it).
  void Notification(TComponent* component, TOperation operation) override;
  /// A handler created by the client itself (for Connect without one) is owned here.
  void AdoptIOHandler(std::unique_ptr<TIdIOHandler> handler);

 private:
  TIdIOHandler* ioHandler_ = nullptr;
  std::unique_ptr<TIdIOHandler> ownedHandler_;
  std::unique_ptr<TIdReply> lastReply_;
  std::unique_ptr<TIdReply> greeting_;
};

/// A client of one server: host, port, credentials and the read time-out, handed to the IO
/// handler, and Connect.
class TIdTCPClientCustom : public TIdTCPConnection {
 public:
  using TIdTCPConnection::TIdTCPConnection;

  /// The server's host name or address.
  const String& Host() const { return host_; }
  /// Sets Host and passes it on to an attached IO handler.
  virtual void SetHost(const String& value);
  /// The server's port; 0 (none) until one is set.
  uint16_t Port() const { return port_; }
  /// Sets Port and passes it on to an attached IO handler.
  virtual void SetPort(uint16_t value);
  /// The user name the protocol logs in with.
  String Username;
  /// The password the protocol logs in with.
  String Password;
  /// Milliseconds, handed to the IO handler on connect; -1 (IdTimeoutInfinite) and 0 mean no limit.
  int ReadTimeout = -1;

  /// Attaches a handler as the connection does and hands it Host and Port.
  void SetIOHandler(TIdIOHandler* handler) override;

  /// Opens the connection: EIdAlreadyConnected "Already connected." while it is up,
  /// EIdHostRequired for an empty Host, EIdPortRequired for Port 0 (both with an empty message);
  /// creates a plain socket handler when none is attached. What is left open of a connection
  /// that is no longer up is closed first. On failure the handler is closed before the error
  /// leaves; on success OnConnected is fired.
  virtual void Connect();

 protected:
  /// Runs just before the handler opens (after Host, Port and ReadTimeout are handed over).
  virtual void BeforeOpen() {}

 private:
  String host_;
  uint16_t port_ = 0;
};

/// How the connection uses TLS.
enum TIdUseTLS {
  utNoTLSSupport = 0,    ///< in the clear; TLS is never started
  utUseImplicitTLS = 1,  ///< TLS from the first byte: the handshake runs as the handler opens
  utUseRequireTLS = 2,   ///< STARTTLS after connecting; failing it closes with an error
  utUseExplicitTLS = 3   ///< STARTTLS when offered; the policy events decide the rest
};

/// A client that runs TLS on its connection, implicitly (from the first byte) or by the
/// protocol's STARTTLS command, with the policy steps for TLS that cannot be had. TLS needs a
/// TLS-capable IO handler.
class TIdExplicitTLSClient : public TIdTCPClientCustom {
 public:
  using TIdTCPClientCustom::TIdTCPClientCustom;

  /// The TLS mode; utNoTLSSupport until one is set.
  TIdUseTLS UseTLS() const { return useTLS_; }
  /// Raises EIdTLSClientCanNotSetWhileConnected while connected; EIdTLSClientSSLIOHandlerRequred
  /// "SSL IOHandler is required for this setting" for a TLS mode without a TLS-capable handler
  /// (mode unchanged). Moving to implicit TLS sets Port to ImplicitTLSPort when it was
  /// RegularPort; leaving it sets Port back to RegularPort when it was ImplicitTLSPort.
  void SetUseTLS(TIdUseTLS value);
  /// The protocol's port for a connection in the clear (or with STARTTLS).
  uint16_t RegularPort = 0;
  /// The protocol's port for implicit TLS.
  uint16_t ImplicitTLSPort = 0;

  /// Attaches a handler as the base does; a handler that cannot run TLS (or none) sets UseTLS
  /// back to utNoTLSSupport, except while Loading.
  void SetIOHandler(TIdIOHandler* handler) override;

  /// Loading from a stored description: while Loading, SetUseTLS only stores its value; Loaded
  /// then applies the handler rule.
  bool Loading = false;
  /// Ends Loading; a TLS mode without a TLS-capable handler becomes utNoTLSSupport.
  void Loaded();

  /// Whether TLS is running on the connection now.
  bool TLSActive() const;

  /// Asked when the server does not offer STARTTLS under utUseExplicitTLS; VContinue starts
  /// true (go on in the clear).
  TIdOnTLSNegotiationFailure OnTLSNotAvailable;
  /// Asked when the server refuses STARTTLS under utUseExplicitTLS; VContinue starts false
  /// (stop).
  TIdOnTLSNegotiationFailure OnTLSNegCmdFailed;
  /// Asked when the TLS handshake fails under utUseExplicitTLS; VContinue starts false (stop).
  TIdOnTLSNegotiationFailure OnTLSHandShakeFailed;

 protected:
  /// On a TLS-capable handler, turns PassThrough off for implicit TLS (the handshake runs in
  /// Open) and on for every other mode.
  void BeforeOpen() override;
  /// Switches the open connection to TLS; a failed handshake (an EIdException) goes to
  /// ProcessTLSHandShakeFailed.
  void TLSHandshake();
  /// The server does not offer TLS. Under utUseExplicitTLS asks OnTLSNotAvailable; when the
  /// answer is to stop, or in any other mode, closes (Disconnect(true)) and raises
  /// EIdTLSClientTLSNotAvailable "Start SSL negotiation command failed.".
  void ProcessTLSNotAvail();
  /// The server refused the command that starts TLS. Under utUseExplicitTLS asks
  /// OnTLSNegCmdFailed and, when the answer is to stop, closes and raises
  /// EIdTLSClientTLSNotAvailable "Start SSL negotiation command failed."; in any other mode
  /// closes and raises EIdTLSClientTLSNotAvailable "SSL is not available on this server.".
  void ProcessTLSNegCmdFailed();
  /// The handshake failed. Under utUseExplicitTLS asks OnTLSHandShakeFailed; when the answer is
  /// to stop, or in any other mode, closes and raises EIdTLSClientTLSHandShakeFailed "SSL is not
  /// available on this server.".
  void ProcessTLSHandShakeFailed();

 private:
  TIdUseTLS useTLS_ = utNoTLSSupport;
};

}  // namespace idimap
