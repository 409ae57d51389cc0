/// \file
/// The IMAP4rev1 client.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

#include "IdIMAP4HeaderFields.h"
#include "IdIMAP4Recount.h"
#include "IdIMAP4Updates.h"
#include "IdIMAPLineStruct.h"
#include "IdMUTF7.h"
#include "IdMailBox.h"
#include "IdReplyIMAP4.h"
#include "platform/client/IdMessageClient.h"
#include "platform/sasl/IdSASL.h"

namespace idimap {

/// The states of an IMAP session, as RequireState tests them.
enum TIdIMAP4SessionState : uint8_t {
  ssAny = 0,
  ssNonAuthenticated = 1,
  ssAuthenticated = 2,
  ssSelected = 3,
  ssDroppedByServer = 4,
};
/// How LogIn authenticates: with the LOGIN command, or through SASLMechanisms.
enum TIdIMAP4AuthenticationType : uint8_t { iatUserPass = 0, iatSASL = 1 };
/// What OpenMailbox fetches after a successful SELECT: nothing, every header, or every message.
enum TIdRetrieveOnSelect : uint8_t { rsDisabled = 0, rsHeaders = 1, rsMessages = 2 };

/// Called with the text after "[ALERT]" of a server's status line.
using TIdAlertEvent = std::function<void(TObject* ASender, const String& AAlertMsg)>;

/// A message number below 1.
ID_DECLARE_EXCEPTION(EIdNumberInvalid, EIdException);
/// The server sent "* BYE" where the command did not expect it. The text stays the client's
/// fixed one; the server's own words after "BYE" are ServerText, masked as the text is.
class EIdDisconnectedProbablyIdledOut : public EIdException {
 public:
  using EIdException::EIdException;
  /// The client's text, and the server's words after "BYE".
  EIdDisconnectedProbablyIdledOut(String message, String serverText)
      : EIdException(std::move(message)), serverText_(std::move(serverText)) {}
  /// What the server said after "BYE" (trimmed), or empty when it said nothing more.
  const String& ServerText() const { return serverText_; }
  /// The reason to show a user: "The server ended the session: " and the server's words, or
  /// the fixed text when the server gave none.
  String Reason() const {
    return serverText_.empty() ? Message() : u"The server ended the session: " + serverText_;
  }
  /// Gives the server's words another text (to take a secret out of them).
  void ReplaceServerText(String text) { serverText_ = std::move(text); }

 private:
  String serverText_;
};
/// Before a command, the server sent more unsolicited input than DrainByteLimit; the
/// connection has been closed without LOGOUT.
ID_DECLARE_EXCEPTION(EIdUnsolicitedFlood, EIdException);

/// One response carried more than the client keeps of it (ResponseKeepLimit) or reads of it
/// (ResponseReadLimit); the connection has been closed without LOGOUT, and the message says how
/// many lines and bytes had come.
ID_DECLARE_EXCEPTION(EIdResponseTooLarge, EIdException);

/// The most unsolicited input, in bytes (lines with their line ends, and literals), that the
/// client reads and discards before one command.
inline constexpr uint64_t DrainByteLimit = 16u * 1024u * 1024u;

class TIdAttachmentSink;
class TIdIMAP4;
class TIdMessage;
class TIdMessageCollection;
class TStream;
struct TIdIMAP4ResponseLine;
class TIdIMAP4SearchCount;
struct TIdIMAP4FetchQuestion;

/// Routes the progress of one literal read to the client's per-part work events. While it
/// lives, the client's WorkRedirect points at it; its destruction puts the old one back.
class TIdIMAP4WorkHelper : public TIdComponent {
 public:
  /// Points the client's WorkRedirect at this helper.
  explicit TIdIMAP4WorkHelper(TIdIMAP4& client);
  /// Puts the client's earlier WorkRedirect back.
  ~TIdIMAP4WorkHelper() override;

  /// The client whose per-part events this helper fires.
  TIdIMAP4& Client;
  /// The client's WorkRedirect before this helper.
  TIdComponent* SavedRedirect;
};

/// The IMAP4rev1 client: connection states and tags, the command exchange, opening and closing a
/// session (LOGIN, SASL, STARTTLS), selecting a mailbox and fetching its messages. Attach an IO
/// handler (a TLS one for TLS), set Host, Port, UseTLS and the credentials, then OpenSession.
class TIdIMAP4 : public TIdMessageClient, private TIdSASLConnection {
 public:
  /// A client on port 143 (993 under implicit TLS), not connected, in ssNonAuthenticated.
  explicit TIdIMAP4(TComponent* owner = nullptr);
  /// Closes a connection that is still up, without LOGOUT; never raises.
  ~TIdIMAP4() override;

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
  /// The text with the secrets the client holds masked as in its own errors, for texts built
  /// from the server's words outside the client (see MaskSecrets).
  String MaskedText(StringView text) const;
  using TIdMessageClient::Disconnect;
  /// LOGOUT, expecting "* BYE"; sends nothing when the drain before it finds the connection
  /// ended.
  virtual void SendLogout();
  /// Whether the server lists STARTTLS (asking for the list first when it is not known).
  virtual bool StartTLSOffered();
  /// Asks for CAPABILITY and stores the list; false (and CapabilitiesKnown false) on a refusal.
  bool RefreshCapabilities();
  /// Whole-word, case-insensitive; asks the server first when the list is not known.
  bool HasCapability(const String& word);
  /// Takes the list from an untagged CAPABILITY line among LastReply's ExtraLines.
  bool ExtractCapabilities();
  /// Takes the list from a [CAPABILITY ...] code at the start of the tagged line's text (the
  /// first of LastReply's ExtraLines); false when it has none.
  bool ExtractCapabilityCode();

  // --- Mailbox ------------------------------------------------------------------------------

  /// SELECT; true on "OK" (Mailbox filled, SessionState ssSelected, retrieval on select run),
  /// false otherwise (nothing changed). Raises EIdConnectionStateError outside
  /// ssAuthenticated / ssSelected.
  bool OpenMailbox(const String& name);
  /// EXAMINE: as OpenMailbox, but read-only (nothing of the mailbox changes, \\Recent
  /// included) and without the retrieval on select. On a refusal no mailbox is selected any
  /// more (ssAuthenticated). Raises EIdConnectionStateError outside ssAuthenticated /
  /// ssSelected.
  bool ExamineMailbox(const String& name);
  /// Clears the record and fills it from the response lines; fires OnAlert for [ALERT].
  void ParseMailboxStatus(TIdMailBox& mailbox, const TStringList& lines);
  /// The set of system flags named in a space-separated list of flag words (compared without
  /// regard to case); other words, empty ones included, are ignored.
  static TIdMailFlagSet ParseFlagList(StringView text);
  /// Modified UTF-7; gives the name unchanged if encoding fails. Never raises.
  String EncodeMailboxName(const String& name);

  // --- FETCH --------------------------------------------------------------------------------

  /// Empties items, then appends the items of text: words, quoted strings (without their
  /// quotes) and parenthesised lists (without their outer parentheses).
  void SplitResponseItems(StringView text, TStringList& items) const;
  /// Resets LineStruct and fills it from a FETCH data line; true when the line answers command
  /// (any command when it is empty) and carries one of items (or items is empty).
  bool ParseFetchLine(StringView line, StringView command, const TStringList& items);
  /// Sets UID and Flags of LineStruct from the text that followed a literal (such as
  /// " UID 77)"); what the text does not carry stays as it was.
  void ParseFetchTrailer(StringView text);

  /// FetchAllHeaders of every message.
  bool FetchAllHeaders(TIdMessageCollection* collection) { return FetchAllHeaders(collection, -1); }
  /// Fetches the headers of messages 1 to limit (all for -1) into new items of the collection;
  /// false for no collection or at the first fetch that gives false. Needs ssSelected.
  bool FetchAllHeaders(TIdMessageCollection* collection, int32_t limit);
  /// FetchAllMessages of every message.
  bool FetchAllMessages(TIdMessageCollection* collection) {
    return FetchAllMessages(collection, -1);
  }
  /// Fetches messages 1 to limit (all for -1) whole into new items of the collection; false for
  /// no collection or at the first fetch that gives false. Needs ssSelected.
  bool FetchAllMessages(TIdMessageCollection* collection, int32_t limit);
  /// FETCH of RFC822.HEADER for the message number into message; false when the server refuses or
  /// sends no header literal. Raises EIdNumberInvalid below 1, EIdConnectionStateError outside
  /// ssSelected.
  bool FetchHeader(int32_t number, TIdMessage& message);
  /// FetchFullMessage of the message number, by sequence number and not peeking.
  bool FetchMessage(int32_t number, TIdMessage& message);
  /// FETCH of the whole message (RFC822, or BODY.PEEK[] with peek; UID FETCH with byUID) loaded
  /// into message with its UID and flags; false when the server refuses or sends no message.
  bool FetchFullMessage(int32_t number, bool byUID, bool peek, TIdMessage& message);
  /// FETCH of the whole message as FetchFullMessage asks it, decoded while its literal arrives
  /// (in pieces of 64 KiB, so memory does not grow with the message): the message gets its
  /// header, body and text parts as FetchFullMessage gives them, and a part for each attachment
  /// without its data, which goes to sink instead. The sink's attachments are committed only
  /// when the response is complete and OK; on false, and on every failure (which passes on),
  /// they are abandoned. Raises EIdNumberInvalid below 1, EIdConnectionStateError outside
  /// ssSelected. Reports the literal through the ...ForPart events as it is read.
  bool FetchMessageStreamed(int32_t number, bool byUID, bool peek, TIdMessage& message,
                            TIdAttachmentSink& sink);

  /// The work forwarders that TIdIMAP4WorkHelper installs: each fires its ...ForPart event with
  /// this client as the sender.
  void WorkBeginForPart(TObject* sender, TWorkMode mode, int64_t countMax);
  /// Fires OnWorkForPart.
  void WorkForPart(TObject* sender, TWorkMode mode, int64_t count);
  /// Fires OnWorkEndForPart.
  void WorkEndForPart(TObject* sender, TWorkMode mode);

  // --- The live count: STATUS, NOOP, SEARCH UNSEEN, IDLE, NOTIFY -----------------------------

  /// STATUS of a mailbox (MESSAGES RECENT UIDNEXT UIDVALIDITY UNSEEN) without selecting it; true
  /// on "OK", with status filled from the STATUS line for that mailbox. Needs ssAuthenticated or
  /// ssSelected.
  bool StatusMailbox(const String& name, TIdIMAP4MailboxStatus& status);
  /// LIST "" "*": the names of every mailbox of the account that can be selected, decoded from
  /// modified UTF-7 (a name that does not decode is given as sent), in the server's order. A
  /// name that only stands in the hierarchy (\\Noselect, \\NonExistent) is left out: it can
  /// be neither selected nor asked for its STATUS, and each mailbox below it comes with its
  /// whole name. True on "OK". Needs ssAuthenticated or ssSelected.
  bool ListMailboxNames(std::vector<String>& names);
  /// NOOP: gives the server a moment to report changes (they reach the record and
  /// OnMailboxUpdate); true on "OK". Needs ssAuthenticated or ssSelected.
  bool Noop();
  /// SEARCH UNSEEN in the selected mailbox: the number of messages without \\Seen; -1 when the
  /// server refuses. Needs ssSelected.
  int64_t CountUnseen();
  /// NOTIFY SET STATUS for the selected mailbox (new messages, expunges, flag changes) and the
  /// named others (the same events, reported as STATUS lines): after it the server may send
  /// updates at any time. True on "OK". Needs ssSelected and the NOTIFY capability.
  bool NotifyMailboxes(const std::vector<String>& others);
  /// IDLE until stop gives true (asked about every pollMs), until renewalMs have passed since the
  /// server said "+", or until the connection fails: each untagged line goes to onUpdate as it
  /// arrives (after the record took it), then DONE is sent and the tagged answer read. True when
  /// it ended with "OK". A connection that sends nothing for readDeadlineMs (counted from the
  /// last input, so the answer to DONE has what is left of it) raises EIdReadTimeout. Gives false
  /// without sending anything where the server does not list IDLE.
  bool Idle(int32_t renewalMs, int32_t readDeadlineMs, const std::function<bool()>& stop,
            const TIdIMAP4UpdateEvent& onUpdate, int32_t pollMs = 200);
  /// Idle, with what the caller still needs to know asked in the same write as DONE (RFC 3501
  /// 5.5 and RFC 2177 let a client send commands right behind it): followUp is called once
  /// idling ends, after the last update was handed over, and what it gives (SEARCH UNSEEN,
  /// STATUS of other mailboxes) follows DONE in that order. DONE's answer comes first, within
  /// what is left of the read deadline; the others are read as they come (a server may complete
  /// them in any order), each line within ReadTimeout, every untagged line routed to the
  /// command it answers (ESEARCH to the SEARCH, a STATUS line to the STATUS of its mailbox) or
  /// handed over as an update; then each answer is taken with its own tagged answer into
  /// answers, a refusal in its own. A BYE or a protocol error raises as in the single commands
  /// (a tagged answer to no command sent is one). Gives what Idle gives; answers.Sent says
  /// whether anything followed DONE.
  bool IdleThenRecount(int32_t renewalMs, int32_t readDeadlineMs, const std::function<bool()>& stop,
                       const TIdIMAP4UpdateEvent& onUpdate,
                       const std::function<TIdIMAP4Recount()>& followUp,
                       TIdIMAP4RecountAnswers& answers, int32_t pollMs = 200);
  /// Reads unsolicited lines without sending a command (as NOTIFY allows) for at most waitMs;
  /// each goes to OnMailboxUpdate. Gives how many were read.
  int ReadUpdates(int32_t waitMs);
  /// UID FETCH of the UIDs from firstUID to lastUID (0: up to the highest) with their flags and
  /// the fields From, Subject and Date, peeked: nothing is marked seen. Each message answered
  /// with the fields and a UID in the range goes into messages once, in the server's order;
  /// every other FETCH line of the response is an update, read whole. True on "OK". Needs
  /// ssSelected.
  bool FetchHeaderFields(uint32_t firstUID, uint32_t lastUID,
                         std::vector<TIdIMAP4HeaderFields>& messages);
  /// FetchHeaderFields of the UIDs listed (0 ignored), each answered once: to learn which of a
  /// few known messages are still there and which have been marked seen.
  bool FetchHeaderFields(const std::vector<uint32_t>& uids,
                         std::vector<TIdIMAP4HeaderFields>& messages);
  /// Sends ID with ClientName and ClientVersion (nothing else of the user's) when the server
  /// lists ID; LogIn calls it when ClientName is set. True on "OK".
  bool SendClientID();

  /// Called for every unsolicited update, wherever it arrives (responses, the drain, IDLE).
  TIdIMAP4UpdateEvent OnMailboxUpdate;
  /// With a name, LogIn sends ID after logging in, where the server lists ID. Empty by default.
  String ClientName;
  /// The version sent with ClientName.
  String ClientVersion;
  /// Take the capability list from a [CAPABILITY ...] code of the tagged LOGIN answer, when the
  /// server sends one, instead of asking for it. Off by default.
  bool CapabilitiesFromLogin = false;

  // --- State and settings -------------------------------------------------------------------

  /// The number in the last command tag; LogIn sets it back to 0.
  int32_t TagCounter = 0;
  /// Where the session is.
  TIdIMAP4SessionState SessionState = ssNonAuthenticated;
  /// The status of the mailbox selected last, with the messages fetched on selection.
  TIdMailBox& Mailbox() { return *mailbox_; }
  /// The hierarchy separator of mailbox names.
  char16_t MailBoxSeparator = u'/';
  /// Called for every [ALERT] a server sends, as the response is read.
  TIdAlertEvent OnAlert;
  /// What OpenMailbox fetches after selecting.
  TIdRetrieveOnSelect RetrieveOnSelect = rsDisabled;
  /// Milliseconds to wait for more unsolicited input while draining it before a command.
  int32_t MilliSecsToWaitToClearBuffer = 10;
  /// The codec of mailbox names.
  TIdMUTF7& MUTF7Codec() { return *mutf7_; }
  /// Progress of one literal read by a fetch (see TIdIMAP4WorkHelper).
  TWorkEvent OnWorkForPart;
  /// Start of one literal read by a fetch, with its size.
  TWorkBeginEvent OnWorkBeginForPart;
  /// End of one literal read by a fetch, on every path.
  TWorkEndEvent OnWorkEndForPart;
  /// The first text line of the server's greeting.
  const String& GreetingBanner() const { return greetingBanner_; }
  /// Capabilities holds the server's current list. A new connection (OpenSession) starts with
  /// false: an earlier session's list does not hold for it.
  bool CapabilitiesKnown = false;
  /// The SASL mechanisms LogIn tries with iatSASL, in order (not owned by the list).
  TIdSASLEntries& SASLMechanisms() { return *saslMechanisms_; }
  /// Copies the entries of the given list into the owned list.
  void SetSASLMechanisms(const TIdSASLEntries& value) { saslMechanisms_->Assign(value); }
  /// How LogIn authenticates.
  TIdIMAP4AuthenticationType AuthType = iatUserPass;
  /// The server's capability words; compared without regard to case; unsorted, with duplicates.
  TStringList& Capabilities() { return *capabilities_; }
  /// The record of the last FETCH data line parsed.
  TIdIMAPLineStruct& LineStruct() { return *lineStruct_; }

  /// The response of the last command, parsed.
  TIdReplyIMAP4& LastReply() { return static_cast<TIdReplyIMAP4&>(TIdMessageClient::LastReply()); }

  // --- Tags and states ----------------------------------------------------------------------

  /// Adds 1 to TagCounter and gives "C" and the new value.
  String NextCommandTag();
  /// "C" and TagCounter, unchanged: the tag of the command sent last.
  String CurrentCommandTag() const;
  /// Gives SessionState when it is one of the states; otherwise raises EIdConnectionStateError
  /// "Unable to execute command, wrong connection state;Current connection state: %s.".
  TIdIMAP4SessionState RequireState(std::initializer_list<TIdIMAP4SessionState> states) const;
  /// RequireState with one state.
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

  // --- Reception from the connection --------------------------------------------------------

  String ReadMessageHeader(TIdMessage& message, const String& terminator) override;
  void ReadMessageBody(TIdMessage& message, const String& terminator) override;

 protected:
  void DisconnectNotifyPeer() override { SendLogout(); }

 private:
  /// The response-line step of every collection: reads a line with its literals (or finishes one
  /// whose first piece is read) and passes an [ALERT] in it on to OnAlert.
  /// A "* BYE" that the collection does not expect (byeExpected false: every one but the
  /// greeting's and LOGOUT's) ends the session there (RaiseIfBye).
  TIdIMAP4ResponseLine NextResponseLine(bool byeExpected = false);
  TIdIMAP4ResponseLine FinishResponseLine(String firstPiece, bool byeExpected = false);
  /// The one rule of an unexpected "* BYE": the server is leaving, so SessionState becomes
  /// ssDroppedByServer and EIdDisconnectedProbablyIdledOut is raised with the fixed text and
  /// the server's own words as its ServerText. Any other line passes.
  void RaiseIfBye(const TIdIMAP4ResponseLine& line);
  /// The drain before a command: discards complete unsolicited lines that are waiting (their
  /// alerts queued). Past DrainByteLimit, closes without LOGOUT and raises EIdUnsolicitedFlood.
  void DiscardPendingInput();
  /// A new response begins: no alert queued, the whole literal budget, nothing kept yet.
  void StartResponse();
  /// Charges what a response keeps of a line (or an alert) of characters characters, two bytes
  /// each and LineKeepCost for its record; past ResponseKeepLimit, RefuseResponse.
  void KeepInResponse(size_t characters);
  /// Counts bytes of the response (a line with its literals, or with newLine false a further
  /// piece of the line being read); past ResponseReadLimit, RefuseResponse.
  void CountResponseBytes(uint64_t bytes, bool newLine = true);
  /// Closes the connection without LOGOUT and raises EIdResponseTooLarge with the lines and
  /// bytes of the response so far.
  [[noreturn]] void RefuseResponse();
  /// The first piece of the next response line, trimmed and not blank; while searchCount_ is
  /// set, the SEARCH answers before it are read in pieces into that count instead.
  String ReadResponseStart();
  /// Reads lines, counting every SEARCH answer into searchCount_, up to the first other line that
  /// is not blank; gives it trimmed.
  String ReadPastSearchAnswers();
  /// Counts the numbers of a SEARCH answer whose first piece (ended or not) is read.
  void CountSearchAnswer(StringView firstPiece, bool ended);
  /// SendTaggedCommand for a live command: the updates handed over are not kept in LastReply.
  String SendLiveCommand(const String& tag, const String& command, const TStringList& endWords);
  /// Queues the [ALERT] of a line, if it has one, to be fired once its response is complete.
  /// inText: the line is one of LastReply's Text lines; textLinesBefore: Text lines before it.
  void QueueAlert(const TIdIMAP4ResponseLine& line, bool inText, size_t textLinesBefore);
  /// Fires the queued alerts in the order they came and empties the queue (first, so that a
  /// handler that raises leaves none behind).
  void FireQueuedAlerts();
  /// Writes one piece of a command (a line); a reset connection marks the session dropped.
  void WriteCommandPiece(const String& text);
  /// SELECT (or EXAMINE, as word says) and, on "OK", the status parse with its alerts; gives
  /// whether the server said OK.
  bool SendSelect(const String& name, const char16_t* word);
  /// Fills Mailbox from LastReply's Text and fires the response's alerts in the order they came.
  void ParseSelectStatus();
  /// What RetrieveOnSelect asks for, after a selection.
  void RetrieveSelected();
  /// Sends tag + " " + command (no drain) and collects the response (its alerts stay queued).
  String SendCommandLine(const String& tag, const String& command, const TStringList& endWords);
  /// CollectResponse without masking or alerts; matched tells whether end-word mode ended it.
  String CollectLines(const String& expectedTag, const TStringList& endWords, bool endOnEndWord,
                      bool& matched);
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

  /// What an untagged line says of the selected mailbox, taken into its record (EXISTS,
  /// EXPUNGE, RECENT; not during a SELECT, whose lines are its status). A number after "*" or
  /// in a STATUS item that does not fit in 32 bits raises EIdReplyIMAP4Error.
  TIdIMAP4Update TakeUpdate(const TIdIMAP4ResponseLine& line);
  /// TakeUpdate, then OnMailboxUpdate and the IDLE caller's handler: for EXISTS, EXPUNGE,
  /// RECENT, FETCH and STATUS lines, or with everyLine for any untagged line. Gives whether the
  /// line was one of those five kinds and handed over (never during a SELECT).
  bool HandUpdate(const TIdIMAP4ResponseLine& line, bool everyLine);
  /// Whether a line (or the end of the input) is there within milliseconds.
  bool WaitForLine(int32_t milliseconds);
  /// Reads one line between commands or while idling and hands it over as an update; raises
  /// EIdDisconnectedProbablyIdledOut for "* BYE" (SessionState ssDroppedByServer).
  TIdIMAP4ResponseLine ReadUpdateLine();
  /// The IDLE after its command line: up to "+", the waiting, DONE and the tagged answer.
  bool IdleUntilDone(const String& tag, int32_t renewalMs, int32_t readDeadlineMs,
                     const std::function<bool()>& stop, int32_t pollMs);
  /// The end of IDLE: DONE, with the commands idleFollowUp_ gives behind it in the same write,
  /// and every answer read; DONE's within answerMs. True when DONE's answer was OK.
  bool FinishIdle(const String& tag, int32_t answerMs);
  /// The answer to DONE, within answerMs; its status word.
  String ReadDoneAnswer(const String& tag, int32_t answerMs);
  /// The lines of the recount's commands, each with a new tag (put into tags), CR LF after each.
  String RecountCommands(const TIdIMAP4Recount& recount, std::vector<String>& tags);
  /// The answers of the recount's commands, read to the last tagged answer and then taken in
  /// the order sent, into answers.
  void ReadRecountAnswers(const TIdIMAP4Recount& recount, const std::vector<String>& tags,
                          TIdIMAP4RecountAnswers& answers);
  /// The lines of the responses to the commands of these tags, as they come (a server may
  /// complete them in any order): each tagged line, the data lines each asked for (ESEARCH, the
  /// STATUS of its mailbox, by mailboxes), and every other line that is no update, with the
  /// first command not answered yet. Updates are handed over and kept in none.
  std::vector<TStringList> CollectPipelined(const std::vector<String>& tags,
                                            const std::vector<String>& mailboxes);
  /// The SEARCH that counts the unseen messages (RETURN (COUNT) where ESEARCH is listed).
  String UnseenSearchCommand();
  /// The unseen count in LastReply after that SEARCH's OK, or from the SEARCH lines counted.
  int64_t UnseenFromReply(const String& tag, const TIdIMAP4SearchCount& numbers);
  /// The STATUS command of a mailbox whose name is encoded already.
  String StatusCommand(const String& encoded) const;
  /// The STATUS line of that mailbox in LastReply's Text, into status; false without one.
  bool StatusFromReply(const String& name, const String& encoded, TIdIMAP4MailboxStatus& status);

  /// What a FETCH line of the response is to the fetch that reads it.
  enum TIdIMAP4FetchVerdict : uint8_t {
    fvAnswer,     ///< the data line for the message and item asked
    fvUndecided,  ///< the item asked for an unknown UID: the trailer after its literal tells
    fvUpdate,     ///< about another message, or without the item asked
    fvEnded,      ///< none: the response ended
  };
  /// The verdict on LastReply's one Text line (parsed into LineStruct).
  TIdIMAP4FetchVerdict JudgeFetchLine(const TIdIMAP4FetchQuestion& question);
  /// Collects the response of a FETCH just written up to its answer (fvAnswer, or fvUndecided),
  /// left parsed in LineStruct with its literal unread; every FETCH line before it is an update,
  /// read whole, whose own text goes to updates. fvEnded when the response ended without one.
  TIdIMAP4FetchVerdict SeekFetchAnswer(const TIdIMAP4FetchQuestion& question,
                                       std::vector<String>& updates);
  /// The header fields' fetch of the UID set (as sent), an answer only for a UID that asked
  /// gives true for.
  bool FetchHeaderFieldsOf(const String& set, const std::function<bool(uint32_t)>& asked,
                           std::vector<TIdIMAP4HeaderFields>& messages);
  /// Reads a header literal of size bytes, reported through the client's own work events.
  String ReadHeaderLiteral(int32_t size);
  /// Writes the FETCH (or UID FETCH) of a whole message, RFC822 or BODY.PEEK[], with a new tag,
  /// as a new response begins.
  void WriteFullMessageFetch(int32_t number, bool byUID, bool peek);
  /// The response of a whole-message FETCH just written, loaded into message.
  bool ReceiveFullMessage(const TIdIMAP4FetchQuestion& question, TIdMessage& message);
  /// Reads the literal LineStruct announces into stream (through TIdIMAP4WorkHelper) and the
  /// trailer after it, parsed into LineStruct; gives the trailer (empty when none follows).
  String ReadMessageLiteral(TStream& stream);
  /// The response of a streamed FETCH just written, decoded into message and sink.
  bool ReceiveStreamedMessage(const TIdIMAP4FetchQuestion& question, TIdMessage& message,
                              TIdAttachmentSink& sink);
  /// Decodes the literal LineStruct announces into message and sink as it is read (through
  /// TIdIMAP4WorkHelper), then reads and parses the trailer; gives it (empty when none follows).
  String ReadStreamedLiteral(TIdMessage& message, TIdAttachmentSink& sink);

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
  /// An [ALERT] read, waiting for its response to be complete.
  struct TIdIMAP4QueuedAlert {
    String Text;
    bool InText;
    size_t TextLinesBefore;
  };

  std::vector<TIdIMAP4QueuedAlert> alerts_;
  /// The response being read: its lines so far, their bytes with their literals, and the memory
  /// charged for what of it is kept (see KeepInResponse).
  uint64_t responseLines_ = 0;
  uint64_t responseBytes_ = 0;
  uint64_t responseKept_ = 0;
  /// While a live command's response is read: the updates it hands over are not kept in it.
  bool dropUpdates_ = false;
  /// While SEARCH UNSEEN's response is read: the count its SEARCH answers are read into.
  TIdIMAP4SearchCount* searchCount_ = nullptr;
  /// While a SELECT's response is read: its lines are the new mailbox's status, not updates.
  bool selecting_ = false;
  /// While idling: the caller's handler of updates.
  const TIdIMAP4UpdateEvent* updateSink_ = nullptr;
  /// While idling with a recount: what to send behind DONE, and where its answers go.
  const std::function<TIdIMAP4Recount()>* idleFollowUp_ = nullptr;
  TIdIMAP4RecountAnswers* idleAnswers_ = nullptr;
  uint64_t literalBudget_ = 0;
  String greetingBanner_;
  String saslTag_;
  int maskDepth_ = 0;
};

/// An IMAP quoted string: the value in double quotes, with a backslash before every backslash
/// and every double quote.
String IMAPQuotedString(StringView value);

}  // namespace idimap
