// The live count's commands: STATUS, LIST, NOOP, SEARCH UNSEEN, NOTIFY and ID, and the unsolicited
// updates that every collection hands to the selected mailbox's record.
#include "IdIMAP4.h"
#include "IdIMAP4LiveWords.h"
#include "IdIMAP4Parsers.h"
#include "IdIMAP4ResponseLine.h"
#include "IdIMAP4Words.h"
#include "platform/rtl/IdFinally.h"

namespace idimap {

namespace {

// Upper bound for the int32_t counts of the mailbox record. TakeUpdate compares with it before
// narrowing the line's int64_t number.
constexpr int32_t kMaxCount = 0x7FFFFFFF;

const char16_t* const ESearchNoCountText =
    u"Unexpected: No COUNT in the answer to SEARCH RETURN (COUNT)";
const char16_t* const SearchNotNumberText =
    u"Unexpected: SEARCH response holds a word that is "
    u"not a number";

// "* SEARCH" and what follows it, read in pieces of this size.
constexpr StringView kSearchAnswer = u"* SEARCH";
// Applies from the second piece of an answer on; the first piece is bounded by the handler's
// MaxLineLength in ReadPastSearchAnswers.
constexpr size_t kSearchPiece = 64 * 1024;

// Whether a line (its first piece, not trimmed at its start) is a SEARCH answer.
bool IsSearchAnswer(StringView start) {
  // The character after the word must be a blank or control character, or the line must end there,
  // so "* SEARCHX" is no match. The size test comes first and keeps the index in range.
  return StartsText(kSearchAnswer, start) &&
         (start.size() == kSearchAnswer.size() || start[kSearchAnswer.size()] <= 32);
}

StringView TrimLeftView(StringView text) {
  size_t at = 0;
  while (at < text.size() && text[at] <= 32) ++at;
  return text.substr(at);
}

// Raises the protocol error of a SEARCH answer's fault; piece is where it was seen.
void RaiseSearchFault(TIdIMAP4SearchCount::TFault fault, StringView piece) {
  // A piece can be 64 Ki characters long, so the error quotes just its first 64.
  constexpr size_t kShown = 64;
  piece = TrimLeftView(piece);
  switch (fault) {
    case TIdIMAP4SearchCount::sfNone:
      return;
    case TIdIMAP4SearchCount::sfNotNumber:
      TIdReplyIMAP4::RaiseUnexpected(SearchNotNumberText, piece.substr(0, kShown));
    case TIdIMAP4SearchCount::sfTooLarge:
      RaiseNumberNot32Bit(piece.substr(0, kShown));
  }
}

// Whether a FETCH line's head carries the FLAGS item (compared without regard to case).
bool CarriesFlags(StringView head) {
  constexpr StringView kFlags = u"FLAGS (";
  // Adding to at, rather than subtracting from head.size(), keeps the unsigned arithmetic from
  // wrapping when the head is shorter than the 7 characters sought.
  for (size_t at = 0; at + kFlags.size() <= head.size(); ++at) {
    if (SameText(head.substr(at, kFlags.size()), kFlags)) return true;
  }
  return false;
}

StringView DataOf(StringView line) {
  return StartsStr(u"* ", line) ? line.substr(2) : line;
}

// The kind of update an untagged line's key word makes it.
TIdIMAP4UpdateKind UpdateKind(const TIdIMAP4ResponseLine& line) {
  // A negative Number means the line gave none. The test is part of the match: "* 5 EXISTS" is
  // ukExists, while "* EXISTS" or "* 5 STATUS" falls through to ukOther.
  const bool numbered = line.Number >= 0;
  if (numbered && line.KeyWord == u"EXISTS") return ukExists;
  if (numbered && line.KeyWord == u"EXPUNGE") return ukExpunge;
  if (numbered && line.KeyWord == u"RECENT") return ukRecent;
  if (numbered && line.KeyWord == CommandWords[cmdFETCH]) return ukFetch;
  if (!numbered && line.KeyWord == CommandWords[cmdSTATUS]) return ukStatus;
  if (!numbered && line.KeyWord == StatusWords[stBYE]) return ukBye;
  return ukOther;
}

}  // namespace

// Turns an untagged line into an update and applies EXISTS, RECENT and EXPUNGE to the selected
// mailbox's record on the way. Any other kind of line gives a default update and changes nothing.
TIdIMAP4Update TIdIMAP4::TakeUpdate(const TIdIMAP4ResponseLine& line) {
  TIdIMAP4Update update;
  if (line.Kind != lkUntagged) return update;
  // A number that was present but is negative here did not fit, so it raises before the switch can
  // use it.
  if (line.HasNumber && line.Number < 0) {
    RaiseNumberNot32Bit(line.Head());
  }
  update.Kind = UpdateKind(line);
  update.Number = line.Number;
  update.Line = line.Text;
  TIdMailBox& box = *mailbox_;
  // Lines about the selected mailbox change its record; a SELECT's own lines are its status.
  const bool record = SessionState == ssSelected && !selecting_ && line.Number <= kMaxCount;
  switch (update.Kind) {
    case ukExists:
      // A number above kMaxCount leaves the record as it was, though update.Number still carries
      // it.
      if (record) box.TotalMessageCount = static_cast<int32_t>(line.Number);
      break;
    case ukRecent:
      if (record) box.RecentMessageCount = static_cast<int32_t>(line.Number);
      break;
    case ukExpunge:
      // Each EXPUNGE removes one message whatever its number: a count of 12 is 10 after two of
      // them. The guard keeps the count from going below zero.
      if (record && box.TotalMessageCount > 0) --box.TotalMessageCount;
      break;
    case ukFetch: {
      TIdIMAPLineStruct ls;
      MergeFetchUpdate(ls, line.Head(), static_cast<int32_t>(line.Number));
      update.Flags = ls.Flags;
      // Tells "FLAGS ()", which says the message has no flags, from a FETCH that does not mention
      // flags.
      update.HasFlags = CarriesFlags(line.Head());
      break;
    }
    case ukStatus: {
      String encoded;
      if (ParseStatusData(DataOf(line.Text), encoded, update.Status) &&
          !mutf7_->Decode(encoded, update.Status.Mailbox)) {
        // A name that does not decode is reported as the server sent it, so the status is not
        // lost.
        update.Status.Mailbox = encoded;
      }
      break;
    }
    case ukBye:
    case ukOther:
      break;
  }
  return update;
}

// Updates the record first, then calls OnMailboxUpdate and the sink Idle sets. With everyLine, as
// ReadUpdateLine passes it, untagged lines such as OK are handed over too. The result tells
// whether the line was a real mailbox change, not whether a handler saw it; CollectLines uses it
// to leave such lines out of the reply while dropUpdates_ is set.
bool TIdIMAP4::HandUpdate(const TIdIMAP4ResponseLine& line, bool everyLine) {
  if (selecting_) return false;  // a SELECT's lines are the new mailbox's status, not changes
  const TIdIMAP4Update update = TakeUpdate(line);
  const bool counted = line.Kind == lkUntagged && update.Kind != ukOther && update.Kind != ukBye;
  if (line.Kind != lkUntagged || (!everyLine && !counted)) return false;
  if (OnMailboxUpdate) OnMailboxUpdate(update);
  if (updateSink_ != nullptr && *updateSink_) (*updateSink_)(update);
  return counted;
}

bool TIdIMAP4::StatusMailbox(const String& name, TIdIMAP4MailboxStatus& status) {
  return WithSecretsMasked([&] {
    RequireState({ssAuthenticated, ssSelected});
    // The encoded form is both sent and used to recognise the answer, so the two cannot differ.
    const String encoded = EncodeMailboxName(name);
    if (SendLiveCommand(NextCommandTag(), StatusCommand(encoded), {CommandWords[cmdSTATUS]}) !=
        StatusWords[stOK]) {
      return false;
    }
    return StatusFromReply(name, encoded, status);
  });
}

String TIdIMAP4::StatusCommand(const String& encoded) const {
  return String(CommandWords[cmdSTATUS]) + u" " + IMAPQuotedString(encoded) + u" " + StatusItemList;
}

bool TIdIMAP4::StatusFromReply(const String& name, const String& encoded,
                               TIdIMAP4MailboxStatus& status) {
  // Other mailboxes' STATUS lines (NOTIFY) may come in the same response: take this one's.
  for (const String& line : LastReply().Text()) {
    String sent;
    TIdIMAP4MailboxStatus parsed;
    // INBOX matches in any case, as IMAP defines that name; other names must equal the encoded
    // name exactly.
    if (ParseStatusData(line, sent, parsed) &&
        (sent == encoded || (SameText(sent, u"INBOX") && SameText(encoded, u"INBOX")))) {
      status = parsed;
      // The caller gets back its own spelling, not the server's encoded one. When no line matches,
      // status is left untouched.
      status.Mailbox = name;
      return true;
    }
  }
  return false;
}

bool TIdIMAP4::ListMailboxNames(std::vector<String>& names) {
  return WithSecretsMasked([&] {
    RequireState({ssAuthenticated, ssSelected});
    // Cleared before sending, so a refused LIST leaves an empty list rather than the previous
    // names.
    names.clear();
    const String command = String(CommandWords[cmdLIST]) + u" \"\" \"*\"";
    if (SendLiveCommand(NextCommandTag(), command, {CommandWords[cmdLIST]}) != StatusWords[stOK]) {
      return false;
    }
    for (const String& line : LastReply().Text()) {
      TIdIMAP4ListedMailbox listed;
      // Names that cannot be selected, such as pure hierarchy nodes, are left out.
      if (!ParseListData(line, listed) || !listed.Selectable || listed.Name.empty()) continue;
      String name;
      names.push_back(mutf7_->Decode(listed.Name, name) ? std::move(name) : listed.Name);
    }
    return true;
  });
}

// Gives the server a chance to report changes: they reach the record and the handlers through
// HandUpdate during collection, and the result says just whether the command ended in OK.
bool TIdIMAP4::Noop() {
  RequireState({ssAuthenticated, ssSelected});
  return SendLiveCommand(NextCommandTag(), CommandWords[cmdNOOP], {}) == StatusWords[stOK];
}

// Returns the number of unseen messages, or -1 when the server refuses the search; an answer that
// cannot be used raises instead.
int64_t TIdIMAP4::CountUnseen() {
  return WithSecretsMasked([&] {
    RequireState(ssSelected);
    const String tag = NextCommandTag();
    TIdIMAP4SearchCount numbers;
    // While this is set, ReadResponseStart reads through ReadPastSearchAnswers, which counts
    // SEARCH lines instead of returning them. It points to a local, so it must be reset even when
    // the command raises.
    searchCount_ = &numbers;
    const String code =
        RunThenAlways([&] { return SendLiveCommand(tag, UnseenSearchCommand(), {ESearchWord}); },
                      [&] { searchCount_ = nullptr; });
    if (code != StatusWords[stOK]) return int64_t{-1};
    return UnseenFromReply(tag, numbers);
  });
}

String TIdIMAP4::UnseenSearchCommand() {
  // With ESEARCH the answer is the count alone; without it, one line of every number, of any
  // length, which is counted as it is read and never kept.
  String command = String(CommandWords[cmdSEARCH]) + u" ";
  if (HasCapability(LiveCapabilities[3])) command += String(SearchReturnCount) + u" ";
  return command + SearchKeys[34];
}

// An ESEARCH answer carrying this command's tag wins; otherwise the figure is what was counted
// from SEARCH lines while the response was read.
int64_t TIdIMAP4::UnseenFromReply(const String& tag, const TIdIMAP4SearchCount& numbers) {
  for (const String& line : LastReply().Text()) {
    int64_t count = -1;
    switch (ParseESearchCount(line, tag, count)) {
      case eaCount:
        return count;
      case eaNoCount:
        TIdReplyIMAP4::RaiseUnexpected(ESearchNoCountText, line);
      case eaNotOurs:
        break;
    }
  }
  // A server that lists ESEARCH may still answer with SEARCH; one that answers neither way
  // gave no figure.
  if (HasCapability(LiveCapabilities[3]) && numbers.Answers() == 0) {
    TIdReplyIMAP4::RaiseUnexpected(ESearchNoCountText, {});
  }
  return static_cast<int64_t>(numbers.Count());
}

// Stands in for ReadNonBlankLine during CountUnseen: it consumes SEARCH answers and returns the
// first other line that is not blank.
String TIdIMAP4::ReadPastSearchAnswers() {
  TIdIOHandler& io = *IOHandler();
  // A MaxLineLength of zero or less means no limit.
  const size_t limit = io.MaxLineLength > 0 ? static_cast<size_t>(io.MaxLineLength) : SIZE_MAX;
  for (;;) {
    bool ended = false;
    String piece = io.ReadLinePiece(limit, ended);
    const StringView start = TrimLeftView(piece);
    if (IsSearchAnswer(start)) {
      // Handled before the length check below, so a SEARCH answer may exceed the line limit. The
      // view points into piece, which outlives the call.
      CountSearchAnswer(start.substr(kSearchAnswer.size()), ended);
      continue;
    }
    // Every other line keeps the line limit.
    if (!ended && io.MaxLineAction == maException) {
      throw EIdReadLnMaxLineLengthExceeded(IdText::MaxLineLengthExceeded);
    }
    String line = Trim(piece);
    if (!line.empty()) return line;
  }
}

// Reads one answer to its line end, so the next read starts on a fresh line. The total still
// counts towards the response's read limit, because these lines bypass FinishResponseLine.
void TIdIMAP4::CountSearchAnswer(StringView firstPiece, bool ended) {
  TIdIOHandler& io = *IOHandler();
  TIdIMAP4SearchCount& numbers = *searchCount_;
  const auto take = [&](StringView piece, bool newLine) {
    // ended is captured by reference, so the CR LF is added with the last piece alone. For "*
    // SEARCH 2 84 882" the piece " 2 84 882" counts 9 + 2 = 11 bytes and one line; later pieces
    // add bytes but no line.
    CountResponseBytes(piece.size() + (ended ? 2 : 0), newLine);
    RaiseSearchFault(numbers.Take(piece), piece);
  };
  take(firstPiece, true);
  while (!ended) {
    const String piece = io.ReadLinePiece(kSearchPiece, ended);
    take(piece, false);
  }
  // The last number may run up to the line end, so a fault can still surface here, with no piece
  // left to quote.
  RaiseSearchFault(numbers.Finish(), {});
}

// Asks for events of the selected mailbox and, when others is not empty, of those mailboxes too.
// Returns false without sending anything when the server lacks the capability.
bool TIdIMAP4::NotifyMailboxes(const std::vector<String>& others) {
  return WithSecretsMasked([&] {
    RequireState(ssSelected);
    if (!HasCapability(LiveCapabilities[1])) return false;
    String command = String(LiveCommandWords[lcNOTIFY]) + u" SET STATUS " + NotifySelectedEvents;
    if (!others.empty()) {
      // For others "A" and "B" this adds (mailboxes ("A" "B") followed by the events and a closing
      // parenthesis.
      command += u" (mailboxes (";
      for (size_t i = 0; i < others.size(); ++i) {
        if (i > 0) command += u" ";
        command += IMAPQuotedString(EncodeMailboxName(others[i]));
      }
      command += String(u") ") + NotifyMailboxEvents + u")";
    }
    return SendLiveCommand(NextCommandTag(), command, {CommandWords[cmdSTATUS]}) ==
           StatusWords[stOK];
  });
}

bool TIdIMAP4::SendClientID() {
  return WithSecretsMasked([&] {
    // Without a name to give, or a server that takes ID, nothing is sent. No session state is
    // required, since ID is valid in every state.
    if (ClientName.empty() || !HasCapability(LiveCapabilities[2])) return false;
    const String command = String(LiveCommandWords[lcID]) + u" (\"name\" " +
                           IMAPQuotedString(ClientName) + u" \"version\" " +
                           IMAPQuotedString(ClientVersion) + u")";
    return SendLiveCommand(NextCommandTag(), command, {LiveCommandWords[lcID]}) ==
           StatusWords[stOK];
  });
}

}  // namespace idimap
