/// \file
/// OAuth 2.0 bearer tokens as SASL mechanisms: XOAUTH2 and OAUTHBEARER.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "IdSASL.h"

namespace idimap {

/// Gives the current access token. It is called once for every authentication, right before
/// anything is sent, so that a caller can hand out a fresh token each time; it may raise, and
/// then nothing is sent.
using TIdSASLTokenSource = std::function<String()>;

/// What both bearer-token mechanisms share: a user name, a token source, and the answer to the
/// server's refusal. A server that refuses a token sends a continuation whose challenge is a JSON
/// document ({"status":"invalid_token"}, say); the mechanism keeps its "status" for the error
/// text (RefusalDetail) and answers so that the server can finish with its tagged refusal.
///
/// The initial response is made by StartAuthenticate and raises EIdSASLException, naming no
/// secret, when the token source gives an empty token, when the token holds a byte outside
/// printable ASCII (a bearer token never does; a control byte would change the framing), or when
/// the user name holds a control character.
class TIdSASLOAuthBase : public TIdSASL {
 public:
  using TIdSASL::TIdSASL;
  /// The account the token was issued for.
  String Username;
  /// Gives the access token for each authentication; IsReady needs one.
  TIdSASLTokenSource TokenSource;

  bool IsReady() const override { return !Username.empty() && TokenSource != nullptr; }
  std::string StartAuthenticate(const std::string& challenge, const String& host,
                                const String& protocol) override;
  /// The answer to the server's error challenge; remembers the challenge's "status".
  std::string ContinueAuthenticate(const std::string& challenge, const String& host,
                                   const String& protocol) override;
  bool CanSendInitialResponse() const override { return true; }
  /// "Token refused, status: " and the status of the server's last error challenge; empty when
  /// there was none or it had no readable status.
  String RefusalDetail() const override;
  /// The token last sent and the initial response that carried it, in base64 as sent.
  std::vector<String> Secrets() const override;

 protected:
  /// The initial response around the user name and the token (both UTF-8).
  virtual std::string InitialResponse(const std::string& user, const std::string& token,
                                      const String& host) const = 0;
  /// The answer to an error challenge.
  virtual std::string RefusalAnswer() const = 0;

 private:
  String token_;
  String response_;  ///< base64
  String status_;
};

/// XOAUTH2: "user=" USER ^A "auth=Bearer " TOKEN ^A ^A (^A the byte 0x01). An error challenge is
/// answered with an empty response.
class TIdSASLXOAuth2 : public TIdSASLOAuthBase {
 public:
  using TIdSASLOAuthBase::TIdSASLOAuthBase;
  String ServiceName() const override { return u"XOAUTH2"; }

 protected:
  std::string InitialResponse(const std::string& user, const std::string& token,
                              const String& host) const override;
  std::string RefusalAnswer() const override { return {}; }
};

/// OAUTHBEARER: the GS2 header "n,a=" USER "," (in USER "," is sent as "=2C" and "=" as "=3D"),
/// then ^A "host=" HOST ^A "port=" PORT ^A "auth=Bearer " TOKEN ^A ^A. HOST is the host the
/// client connects to (left out when empty) and PORT is Port (left out when 0). An error
/// challenge is answered with the single byte 0x01.
class TIdSASLOAuthBearer : public TIdSASLOAuthBase {
 public:
  using TIdSASLOAuthBase::TIdSASLOAuthBase;
  /// The server's port, for the "port=" item.
  uint16_t Port = 0;
  String ServiceName() const override { return u"OAUTHBEARER"; }

 protected:
  std::string InitialResponse(const std::string& user, const std::string& token,
                              const String& host) const override;
  std::string RefusalAnswer() const override { return std::string(1, '\x01'); }
};

}  // namespace idimap
