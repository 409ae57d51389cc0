/// \file
/// The IMAP4rev1 client.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>

#include "IdIMAPLineStruct.h"
#include "IdMUTF7.h"
#include "IdMailBox.h"
#include "IdReplyIMAP4.h"
#include "platform/client/IdMessageClient.h"
#include "platform/sasl/IdSASL.h"

namespace idimap {

enum TIdIMAP4SessionState : uint8_t {
  ssAny = 0,
  ssNonAuthenticated = 1,
  ssAuthenticated = 2,
  ssSelected = 3,
  ssDroppedByServer = 4,
};
enum TIdIMAP4AuthenticationType : uint8_t { iatUserPass = 0, iatSASL = 1 };
enum TIdRetrieveOnSelect : uint8_t { rsDisabled = 0, rsHeaders = 1, rsMessages = 2 };

using TIdAlertEvent = std::function<void(TObject* ASender, const String& AAlertMsg)>;

/// A message number below 1.
ID_DECLARE_EXCEPTION(EIdNumberInvalid, EIdException);
/// The server sent "* BYE" where the command did not expect it.
ID_DECLARE_EXCEPTION(EIdDisconnectedProbablyIdledOut, EIdException);

class TIdIMAP4;
struct TIdIMAP4ResponseLine;

/// Routes the progress of one literal read to the client's per-part work events. While it
/// lives, the client's WorkRedirect points at it; its destruction puts the old one back.
class TIdIMAP4WorkHelper : public TIdComponent {
 public:
  explicit TIdIMAP4WorkHelper(TIdIMAP4& client);
  ~TIdIMAP4WorkHelper() override;

  TIdIMAP4& Client;
  TIdComponent* SavedRedirect;
};

class TIdIMAP4 : public TIdMessageClient, private TIdSASLConnection {
 public:
  explicit TIdIMAP4(TComponent* owner = nullptr);
  ~TIdIMAP4() override;

  // --- State and settings -------------------------------------------------------------------

  int32_t TagCounter = 0;
  TIdIMAP4SessionState SessionState = ssNonAuthenticated;
  TIdMailBox& Mailbox() { return *mailbox_; }
  char16_t MailBoxSeparator = u'/';
  TIdAlertEvent OnAlert;
  TIdRetrieveOnSelect RetrieveOnSelect = rsDisabled;
  /// Milliseconds to wait for more unsolicited input while draining it before a command.
  int32_t MilliSecsToWaitToClearBuffer = 10;
  TIdMUTF7& MUTF7Codec() { return *mutf7_; }
  TWorkEvent OnWorkForPart;
  TWorkBeginEvent OnWorkBeginForPart;
  TWorkEndEvent OnWorkEndForPart;
  /// The first text line of the server's greeting.
  const String& GreetingBanner() const { return greetingBanner_; }
  /// Capabilities holds the server's current list. A new connection (OpenSession) starts with
  /// false: an earlier session's list does not hold for it.
  bool CapabilitiesKnown = false;
  TIdSASLEntries& SASLMechanisms() { return *saslMechanisms_; }
  /// Copies the entries of the given list into the owned list.
  void SetSASLMechanisms(const TIdSASLEntries& value) { saslMechanisms_->Assign(value); }
  TIdIMAP4AuthenticationType AuthType = iatUserPass;
  /// The server's capability words; compared without regard to case; unsorted, with duplicates.
  TStringList& Capabilities() { return *capabilities_; }
  /// The record of the last FETCH data line parsed.
  TIdIMAPLineStruct& LineStruct() { return *lineStruct_; }

  TIdReplyIMAP4& LastReply() { return static_cast<TIdReplyIMAP4&>(TIdMessageClient::LastReply()); }

  // --- Tags and states ----------------------------------------------------------------------

  /// Adds 1 to TagCounter and gives "C" and the new value.
  String NextCommandTag();
  /// "C" and TagCounter, unchanged: the tag of the command sent last.
  String CurrentCommandTag() const;
  /// Gives SessionState when it is one of the states; otherwise raises EIdConnectionStateError
  /// "Unable to execute command, wrong connection state;Current connection state: %s.".
  TIdIMAP4SessionState RequireState(std::initializer_list<TIdIMAP4SessionState> states) const;
  TIdIMAP4SessionState RequireState(TIdIMAP4SessionState state) const {
    return RequireState({state});
  }
  /// "Any", "Non Authenticated", "Authenticated", "Selected", or "" for ssDroppedByServer.
  String StateName() const;
  /// True for 1 and above; otherwise raises EIdNumberInvalid.
  bool RequireValidNumber(int32_t number) const;
  /// Calls OnAlert with this client when it is assigned.
  void FireAlert(const String& text);
  /// Deletes every CR LF pair; a lone CR or LF stays.
  virtual void RemoveCRLFPairs(String& text) const;

  // --- Command exchange ---------------------------------------------------------------------

  /// Drains unsolicited input, sends tag + " " + command and collects the response into
  /// LastReply; gives its Code ("OK", "NO", "BAD", ...). A refusal is not an exception.
  /// Raises EIdNotConnected without a transport, EIdDisconnectedProbablyIdledOut on an
  /// unexpected "* BYE" (SessionState ssDroppedByServer), the transport's socket error when
  /// the connection is reset while writing (ssDroppedByServer too), parse errors as
  /// EIdReplyIMAP4Error, and the transport's read errors.
  String SendTaggedCommand(const String& tag, const String& command, const TStringList& endWords);
  /// Reads response lines up to the one that ends the response and parses them into LastReply;
  /// gives its Code. With endOnEndWord, ends at the first data line whose key word is one of
  /// endWords, leaving the rest of the response unread.
  String CollectResponse(const String& expectedTag, const TStringList& endWords, bool endOnEndWord);
  /// Reads the greeting into LastReply; gives its status word.
  String ReadGreeting();

  // --- Session ------------------------------------------------------------------------------

  /// Connects (with TLS at once under implicit TLS), reads the greeting, honours PREAUTH and,
  /// with autoLogin, logs in. Gives true; on any failure closes without LOGOUT and raises.
  virtual bool OpenSession(bool autoLogin);
  /// STARTTLS when explicit TLS is configured, then LOGIN (or SASL), then the capabilities: from
  /// an untagged CAPABILITY line of the LOGIN or AUTHENTICATE answer, or else asked for.
  /// On failure closes with LOGOUT and raises (the LOGOUT's error replaces the first).
  virtual void LogIn();
  /// Ends the session: LOGOUT first when notifyPeer and connected; then closes the connection.
  /// Afterwards SessionState is ssNonAuthenticated and Capabilities is empty, also on failure.
  virtual void CloseSession(bool notifyPeer);
  void Disconnect(bool notifyPeer) override { CloseSession(notifyPeer); }
  /// The connection is up (see TIdTCPConnection) and the server has not said an unexpected BYE.
  bool Connected() const override;
  /// Raises LastReply's error, with the secrets masked.
  void RaiseLastReplyError();
  using TIdMessageClient::Disconnect;
  /// LOGOUT, expecting "* BYE"; sends nothing when the drain before it finds the connection
  /// ended.
  virtual void SendLogout();
  virtual bool StartTLSOffered();
  /// Asks for CAPABILITY and stores the list; false (and CapabilitiesKnown false) on a refusal.
  bool RefreshCapabilities();
  /// Whole-word, case-insensitive; asks the server first when the list is not known.
  bool HasCapability(const String& word);
  /// Takes the list from an untagged CAPABILITY line among LastReply's ExtraLines.
  bool ExtractCapabilities();

  // --- Mailbox ------------------------------------------------------------------------------

  /// SELECT; true on "OK" (Mailbox filled, SessionState ssSelected, retrieval on select run),
  /// false otherwise (nothing changed). Raises EIdConnectionStateError outside
  /// ssAuthenticated / ssSelected.
  bool OpenMailbox(const String& name);
  /// Clears the record and fills it from the response lines; fires OnAlert for [ALERT].
  void ParseMailboxStatus(TIdMailBox& mailbox, const TStringList& lines);
  static TIdMailFlagSet ParseFlagList(StringView text);
  /// Modified UTF-7; gives the name unchanged if encoding fails. Never raises.
  String EncodeMailboxName(const String& name);

  // --- FETCH --------------------------------------------------------------------------------

  /// The FETCH parsers of IdIMAP4Parsers.h, on the client's LineStruct.
  void SplitResponseItems(StringView text, TStringList& items) const;
  bool ParseFetchLine(StringView line, StringView command, const TStringList& items);
  void ParseFetchTrailer(StringView text);

  bool FetchAllHeaders(TIdMessageCollection* collection) { return FetchAllHeaders(collection, -1); }
  bool FetchAllHeaders(TIdMessageCollection* collection, int32_t limit);
  bool FetchAllMessages(TIdMessageCollection* collection) {
    return FetchAllMessages(collection, -1);
  }
  bool FetchAllMessages(TIdMessageCollection* collection, int32_t limit);
  bool FetchHeader(int32_t number, TIdMessage& message);
  bool FetchMessage(int32_t number, TIdMessage& message);
  bool FetchFullMessage(int32_t number, bool byUID, bool peek, TIdMessage& message);

  /// The work forwarders that TIdIMAP4WorkHelper installs: each fires its ...ForPart event with
  /// this client as the sender.
  void WorkBeginForPart(TObject* sender, TWorkMode mode, int64_t countMax);
  void WorkForPart(TObject* sender, TWorkMode mode, int64_t count);
  void WorkEndForPart(TObject* sender, TWorkMode mode);

  // --- Reception from the connection --------------------------------------------------------

  String ReadMessageHeader(TIdMessage& message, const String& terminator) override;
  void ReadMessageBody(TIdMessage& message, const String& terminator) override;

 protected:
  void DisconnectNotifyPeer() override { SendLogout(); }

 private:
  /// The attached IO handler; raises EIdNotConnected when there is none. Every step that talks
  /// to the server gets its transport here.
  TIdIOHandler& RequireIOHandler() const;
  /// The response-line step of every collection: reads a line with its literals (or finishes one
  /// whose first piece is read) and passes an [ALERT] in it on to OnAlert.
  TIdIMAP4ResponseLine NextResponseLine();
  TIdIMAP4ResponseLine FinishResponseLine(String firstPiece);
  /// The drain before a command: discards complete unsolicited lines that are waiting.
  void DiscardPendingInput();
  /// Writes one piece of a command (a line); a reset connection marks the session dropped.
  void WriteCommandPiece(const String& text);
  /// Sends tag + " " + command (no drain) and collects the response.
  String SendCommandLine(const String& tag, const String& command, const TStringList& endWords);
  String CollectLines(const String& expectedTag, const TStringList& endWords, bool endOnEndWord);
  /// In end-word mode: when line matches, LastReply becomes "OK" with it alone.
  bool StoreMatchedLine(const String& line, const TStringList& endWords);
  /// Lines up to the tagged one or a continuation request ("+" alone or with text).
  String CollectContinuation(const String& tag);
  bool OpenSessionUnmasked(bool autoLogin);
  void LogInSteps();
  void UpgradeToTLS();
  /// LOGIN; a user name or password with characters above 127 goes as a literal of its UTF-8
  /// bytes. Gives the status word.
  String SendLogin();
  String BuildLoginCommand() const;
  void LogInWithSASL();

  /// Errors raised while the client holds secrets (the password, what the SASL mechanisms
  /// send) carry "***" in their place: the password's quoted form as sent becomes "\"***\"",
  /// and every whole-token occurrence of a secret "***". Only the outermost guard masks.
  void MaskSecrets(Exception& error) const;
  template <class Body>
  decltype(auto) WithSecretsMasked(Body&& body) {
    struct Depth {
      int& depth;
      ~Depth() { --depth; }
    } depth{++maskDepth_};
    try {
      return body();
    } catch (Exception& e) {
      if (maskDepth_ == 1) MaskSecrets(e);
      throw;
    }
  }

  /// TIdSASLConnection
  String SASLSendCommand(const String& command) override;
  String SASLSendResponse(const String& line) override;
  String SASLLastReplyText() override;
  void SASLRaiseLastReplyError(const String& detail) override;

  std::unique_ptr<TIdMailBox> mailbox_;
  std::unique_ptr<TIdSASLEntries> saslMechanisms_;
  std::unique_ptr<TIdIMAPLineStruct> lineStruct_;
  std::unique_ptr<TStringList> capabilities_;
  std::unique_ptr<TIdMUTF7> mutf7_;
  String greetingBanner_;
  String saslTag_;
  int maskDepth_ = 0;
};

/// An IMAP quoted string: the value in double quotes, with a backslash before every backslash
/// and every double quote.
String IMAPQuotedString(StringView value);

}  // namespace idimap
