// The live count's commands: STATUS, NOOP, SEARCH UNSEEN, NOTIFY and ID, and the unsolicited
// updates that every collection hands to the selected mailbox's record.
#include "IdIMAP4.h"
#include "IdIMAP4LiveWords.h"
#include "IdIMAP4Parsers.h"
#include "IdIMAP4ResponseLine.h"
#include "IdIMAP4Words.h"

namespace idimap {

namespace {

// Sends short commands whose result is true, or a count, only after a tagged OK, and turns
// untagged lines into updates. HandUpdate passes a line to TakeUpdate, which builds the update and
// adjusts the selected mailbox's counts, then calls OnMailboxUpdate and the sink that Idle sets.
// StatusMailbox and CountUnseen read their answers from LastReply once the command has finished.
constexpr int32_t kMaxCount = 0x7FFFFFFF;

// Whether a FETCH line's head carries the FLAGS item (compared without regard to case).
bool CarriesFlags(StringView head) {
  constexpr StringView kFlags = u"FLAGS (";
  // Adding to at, instead of subtracting from head.size(), keeps a head shorter than the seven
  // characters from wrapping the unsigned size.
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
  // Message counts and numbers need a leading number, STATUS and BYE must have none; "* EXISTS"
  // alone therefore becomes ukOther and cannot change a count.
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

TIdIMAP4Update TIdIMAP4::TakeUpdate(const TIdIMAP4ResponseLine& line) {
  TIdIMAP4Update update;
  if (line.Kind != lkUntagged) return update;
  update.Kind = UpdateKind(line);
  update.Number = line.Number;
  update.Line = line.Text;
  TIdMailBox& box = *mailbox_;
  // Lines about the selected mailbox change its record; a SELECT's own lines are its status.
  const bool record = SessionState == ssSelected && !selecting_ && line.Number <= kMaxCount;
  switch (update.Kind) {
    case ukExists:
      if (record) box.TotalMessageCount = static_cast<int32_t>(line.Number);
      break;
    case ukRecent:
      if (record) box.RecentMessageCount = static_cast<int32_t>(line.Number);
      break;
    case ukExpunge:
      // Each EXPUNGE removes one message: after "* 10 EXISTS", two of them leave 8. The number it
      // carries is a position, not a count, and the test keeps the total from going below 0.
      if (record && box.TotalMessageCount > 0) --box.TotalMessageCount;
      break;
    case ukFetch: {
      TIdIMAPLineStruct ls;
      MergeFetchUpdate(ls, line.Head(), static_cast<int32_t>(line.Number));
      update.Flags = ls.Flags;
      // An empty "FLAGS ()" sets no flags, just like a line without the item. HasFlags tells a
      // message whose flags were all cleared from one whose flags were not reported.
      update.HasFlags = CarriesFlags(line.Head());
      break;
    }
    case ukStatus: {
      String encoded;
      // ParseStatusData expects the line to begin with STATUS, hence DataOf. A name that cannot be
      // decoded is handed on as sent, so the counts still arrive with a name.
      if (ParseStatusData(DataOf(line.Text), encoded, update.Status) &&
          !mutf7_->Decode(encoded, update.Status.Mailbox)) {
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

void TIdIMAP4::HandUpdate(const TIdIMAP4ResponseLine& line, bool everyLine) {
  if (selecting_) return;  // a SELECT's lines are the new mailbox's status, not changes to it
  const TIdIMAP4Update update = TakeUpdate(line);
  // The record has already been changed by now, whether or not the update is passed on or anyone
  // listens.
  if (line.Kind != lkUntagged || (!everyLine && (update.Kind == ukOther || update.Kind == ukBye))) {
    return;
  }
  if (OnMailboxUpdate) OnMailboxUpdate(update);
  // The pointer is null outside Idle, and the function it points to may itself be empty, so both
  // are tested.
  if (updateSink_ != nullptr && *updateSink_) (*updateSink_)(update);
}

bool TIdIMAP4::StatusMailbox(const String& name, TIdIMAP4MailboxStatus& status) {
  return WithSecretsMasked([&] {
    RequireState({ssAuthenticated, ssSelected});
    const String encoded = EncodeMailboxName(name);
    const String command =
        String(CommandWords[cmdSTATUS]) + u" " + IMAPQuotedString(encoded) + u" " + StatusItemList;
    if (SendTaggedCommand(NextCommandTag(), command, {CommandWords[cmdSTATUS]}) !=
        StatusWords[stOK]) {
      return false;
    }
    // Other mailboxes' STATUS lines (NOTIFY) may come in the same response: take this one's.
    for (const String& line : LastReply().Text()) {
      String sent;
      TIdIMAP4MailboxStatus parsed;
      // Names are compared in their encoded form, exactly except for INBOX, which matches in any
      // case. The caller's status is written only on a match; an OK without a matching line gives
      // false.
      if (ParseStatusData(line, sent, parsed) &&
          (sent == encoded || (SameText(sent, u"INBOX") && SameText(encoded, u"INBOX")))) {
        status = parsed;
        status.Mailbox = name;
        return true;
      }
    }
    return false;
  });
}

bool TIdIMAP4::Noop() {
  RequireState({ssAuthenticated, ssSelected});
  return SendTaggedCommand(NextCommandTag(), CommandWords[cmdNOOP], {}) == StatusWords[stOK];
}

int64_t TIdIMAP4::CountUnseen() {
  RequireState(ssSelected);
  const String command = String(CommandWords[cmdSEARCH]) + u" " + SearchKeys[34];
  if (SendTaggedCommand(NextCommandTag(), command, {CommandWords[cmdSEARCH]}) !=
      StatusWords[stOK]) {
    return -1;
  }
  int64_t count = 0;
  for (const String& line : LastReply().Text()) {
    // A line that is not SEARCH data, or holds a malformed number, gives -1 and must not lower the
    // sum. "SEARCH 2 5 9" adds 3, and a bare "SEARCH" adds 0, which stays distinct from the -1 of
    // a failed command.
    const int64_t numbers = CountSearchNumbers(line);
    if (numbers > 0) count += numbers;
  }
  return count;
}

bool TIdIMAP4::NotifyMailboxes(const std::vector<String>& others) {
  return WithSecretsMasked([&] {
    RequireState(ssSelected);
    if (!HasCapability(LiveCapabilities[1])) return false;
    String command = String(LiveCommandWords[lcNOTIFY]) + u" SET STATUS " + NotifySelectedEvents;
    if (!others.empty()) {
      command += u" (mailboxes (";
      for (size_t i = 0; i < others.size(); ++i) {
        if (i > 0) command += u" ";
        command += IMAPQuotedString(EncodeMailboxName(others[i]));
      }
      // For mailboxes A and B the added group reads (mailboxes ("A" "B") (MessageNew
      // MessageExpunge FlagChange)). An empty list leaves the group out, since it would name no
      // mailbox.
      command += String(u") ") + NotifyMailboxEvents + u")";
    }
    return SendTaggedCommand(NextCommandTag(), command, {CommandWords[cmdSTATUS]}) ==
           StatusWords[stOK];
  });
}

bool TIdIMAP4::SendClientID() {
  return WithSecretsMasked([&] {
    // False covers both an ID that was not sent and one the server refused. No session state is
    // required here, unlike for the commands above.
    if (ClientName.empty() || !HasCapability(LiveCapabilities[2])) return false;
    const String command = String(LiveCommandWords[lcID]) + u" (\"name\" " +
                           IMAPQuotedString(ClientName) + u" \"version\" " +
                           IMAPQuotedString(ClientVersion) + u")";
    return SendTaggedCommand(NextCommandTag(), command, {LiveCommandWords[lcID]}) ==
           StatusWords[stOK];
  });
}

}  // namespace idimap
