/// \file
/// SASL mechanisms and the list a client logs in with.
#pragma once

#include <string>
#include <vector>

#include "../core/IdComponent.h"
#include "../core/IdExceptions.h"
#include "../rtl/StringList.h"

namespace idimap {

/// The base64 of the wire, without line breaks.
String EncodeSASLBase64(const std::string& bytes);
/// The bytes of base64 text (blanks around it ignored); empty for text that is not base64.
std::string DecodeSASLBase64(StringView text);

/// One SASL mechanism. Challenges and responses are raw bytes; the list does the base64 of the
/// wire.
class TIdSASL : public TIdBaseComponent {
 public:
  using TIdBaseComponent::TIdBaseComponent;
  /// The mechanism's name as servers list it, such as "PLAIN".
  virtual String ServiceName() const = 0;
  /// Whether the mechanism has what it needs (credentials) to run.
  virtual bool IsReady() const { return true; }
  /// What the server's challenges told about a refusal (an OAuth status, say), as one line to
  /// add to the error's text; empty when they told nothing.
  virtual String RefusalDetail() const { return {}; }
  /// The first response, answering the server's first (often empty) challenge.
  virtual std::string StartAuthenticate(const std::string& challenge, const String& host,
                                        const String& protocol) = 0;
  /// Each later response.
  virtual std::string ContinueAuthenticate(const std::string& challenge, const String& host,
                                           const String& protocol) {
    (void)challenge, (void)host, (void)protocol;
    return {};
  }
  /// Whether the first response may go with the command itself (no challenge needed first).
  virtual bool CanSendInitialResponse() const { return false; }
  /// Secrets this mechanism sends (a password, a token), masked in every error text.
  virtual std::vector<String> Secrets() const { return {}; }
};

/// PLAIN: authorization identity, user name and password, separated by NUL bytes.
class TIdSASLPlain : public TIdSASL {
 public:
  using TIdSASL::TIdSASL;
  /// The user name that logs in (the authentication identity).
  String Username;
  /// The user's password.
  String Password;
  /// The identity to act as; empty: the user's own.
  String AuthorizationIdentity;
  String ServiceName() const override { return u"PLAIN"; }
  bool IsReady() const override { return !Username.empty(); }
  std::string StartAuthenticate(const std::string& challenge, const String& host,
                                const String& protocol) override;
  bool CanSendInitialResponse() const override { return true; }
  /// The password and the response that carries it, in base64 as sent.
  std::vector<String> Secrets() const override;
};

/// What the SASL login needs of the client it talks over.
class TIdSASLConnection {
 public:
  virtual ~TIdSASLConnection() = default;
  /// Sends a new command (the client adds its framing, such as a tag) and collects the server's
  /// answer; gives the answer's status word.
  virtual String SASLSendCommand(const String& command) = 0;
  /// Sends one response line within the running exchange; gives the answer's status word.
  virtual String SASLSendResponse(const String& line) = 0;
  /// The text that came with the last answer (for a continuation: the challenge, base64).
  virtual String SASLLastReplyText() = 0;
  /// Raises the error of the last answer; a detail that is not empty (the mechanism's
  /// RefusalDetail) is added to its text as a line of its own.
  virtual void SASLRaiseLastReplyError(const String& detail) = 0;
};

/// An ordered list of mechanisms to try; the mechanisms themselves are not owned.
class TIdSASLEntries {
 public:
  /// Appends a mechanism; it must outlive its use by the list.
  void Add(TIdSASL* mechanism) { entries_.push_back(mechanism); }
  /// Empties the list; the mechanisms are not freed.
  void Clear() { entries_.clear(); }
  /// The number of mechanisms listed.
  int Count() const { return static_cast<int>(entries_.size()); }
  /// The mechanism at index i (from 0; not checked).
  TIdSASL* operator[](int i) const { return entries_[static_cast<size_t>(i)]; }
  /// Lists the same mechanisms as other, in its order.
  void Assign(const TIdSASLEntries& other) { entries_ = other.entries_; }

  /// Authenticates with the first listed mechanism that the server offers (capability
  /// authPrefix + "=" + name, such as "AUTH=PLAIN"): sends command + " " + name, answers each
  /// continuation (a status word in continueReplies) with the mechanism's next response, and
  /// returns on a status word in okReplies. A mechanism that can send an initial response makes
  /// it before anything is sent, and sends it with the command when the server offers SASL-IR,
  /// else after the server's first continuation. Raises EIdSASLNotSupported when no listed
  /// mechanism is offered, EIdSASLNotReady when none of the offered ones is ready, what the
  /// mechanism raises when it cannot make its response (then nothing is sent), and the server's
  /// error, with the mechanism's RefusalDetail, when it refuses. A server that goes on
  /// challenging after 16 further responses gets "*" (cancel), and EIdSASLException "The server
  /// sent more challenges than the mechanism answers; the authentication was cancelled." is
  /// raised.
  void LoginSASL(const String& command, const String& host, const String& protocol,
                 const TStringList& okReplies, const TStringList& continueReplies,
                 TIdSASLConnection& client, const TStringList& capabilities,
                 const String& authPrefix) const;

 private:
  std::vector<TIdSASL*> entries_;
};

}  // namespace idimap
