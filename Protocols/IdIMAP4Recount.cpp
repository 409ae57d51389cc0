// The recount behind DONE: SEARCH UNSEEN and STATUS sent in the same write as DONE, and their
// answers read in order, each with its own tagged answer.
#include "IdIMAP4.h"
#include "IdIMAP4LiveWords.h"
#include "IdIMAP4Parsers.h"
#include "IdIMAP4ResponseLine.h"
#include "IdIMAP4Words.h"
#include "platform/rtl/IdFinally.h"

namespace idimap {

namespace {

const char16_t* const UnaskedAnswerText =
    u"Unexpected: A tagged answer to no command waiting for one";

// The command a tagged line answers; raises for a tag of none that waits for its answer.
size_t TaggedOwner(const TIdIMAP4ResponseLine& line, const std::vector<String>& tags,
                   const std::vector<bool>& answered) {
  for (size_t k = 0; k < tags.size(); ++k) {
    if (!answered[k] && SameText(line.Tag, tags[k])) return k;
  }
  TIdReplyIMAP4::RaiseUnexpected(UnaskedAnswerText, line.Head());
}

// The command a data line answers: ESEARCH the SEARCH's (mailbox empty), a STATUS line the
// STATUS of its mailbox, while it waits; tags.size() for none (an update only).
size_t DataOwner(const TIdIMAP4ResponseLine& line, const std::vector<String>& mailboxes,
                 const std::vector<bool>& answered) {
  const bool search = line.KeyWord == ESearchWord;
  String sent;
  TIdIMAP4MailboxStatus parsed;
  if (!search && (line.KeyWord != CommandWords[cmdSTATUS] ||
                  !ParseStatusData(StringView(line.Text).substr(2), sent, parsed))) {
    return mailboxes.size();
  }
  for (size_t k = 0; k < mailboxes.size(); ++k) {
    if (answered[k]) continue;
    if (search ? mailboxes[k].empty()
               : !mailboxes[k].empty() &&
                     (sent == mailboxes[k] ||
                      (SameText(sent, u"INBOX") && SameText(mailboxes[k], u"INBOX")))) {
      return k;
    }
  }
  return mailboxes.size();
}

}  // namespace

bool TIdIMAP4::IdleThenRecount(int32_t renewalMs, int32_t readDeadlineMs,
                               const std::function<bool()>& stop,
                               const TIdIMAP4UpdateEvent& onUpdate,
                               const std::function<TIdIMAP4Recount()>& followUp,
                               TIdIMAP4RecountAnswers& answers, int32_t pollMs) {
  answers = TIdIMAP4RecountAnswers{};
  idleFollowUp_ = &followUp;
  idleAnswers_ = &answers;
  return RunThenAlways([&] { return Idle(renewalMs, readDeadlineMs, stop, onUpdate, pollMs); },
                       [&] {
                         idleFollowUp_ = nullptr;
                         idleAnswers_ = nullptr;
                       });
}

String TIdIMAP4::RecountCommands(const TIdIMAP4Recount& recount, std::vector<String>& tags) {
  if (recount.CountUnseen) RequireState(ssSelected);
  String lines;
  const auto add = [&](const String& command) {
    tags.push_back(NextCommandTag());
    lines += tags.back() + u" " + command + u"\r\n";
  };
  if (recount.CountUnseen) add(UnseenSearchCommand());
  for (const String& name : recount.StatusOf) add(StatusCommand(EncodeMailboxName(name)));
  return lines;
}

void TIdIMAP4::ReadRecountAnswers(const TIdIMAP4Recount& recount, const std::vector<String>& tags,
                                  TIdIMAP4RecountAnswers& answers) {
  answers.Sent = true;
  // Per tag: the encoded mailbox of its STATUS, empty for the SEARCH.
  std::vector<String> mailboxes;
  if (recount.CountUnseen) mailboxes.emplace_back();
  for (const String& name : recount.StatusOf) mailboxes.push_back(EncodeMailboxName(name));
  TIdIMAP4SearchCount numbers;
  searchCount_ = recount.CountUnseen ? &numbers : nullptr;
  std::vector<TStringList> lines = RunThenAlways([&] { return CollectPipelined(tags, mailboxes); },
                                                 [&] { searchCount_ = nullptr; });
  // Every answer is in: whatever a reply raises leaves the connection in step.
  TIdReplyIMAP4& reply = LastReply();
  size_t next = 0;
  if (recount.CountUnseen) {
    reply.TakeFormattedReply(lines[next]);
    reply.SeparateUnmatchedLines({ESearchWord});
    if (reply.Code() == StatusWords[stOK]) answers.Unseen = UnseenFromReply(tags[next], numbers);
    ++next;
  }
  for (const String& name : recount.StatusOf) {
    TIdIMAP4RecountStatus answer;
    reply.TakeFormattedReply(lines[next]);
    reply.SeparateUnmatchedLines({CommandWords[cmdSTATUS]});
    answer.Code = reply.Code();
    answer.Ok =
        answer.Code == StatusWords[stOK] && StatusFromReply(name, mailboxes[next], answer.Status);
    if (!answer.Ok) answer.ServerLines = reply.ExtraLines();
    answers.Status.push_back(std::move(answer));
    ++next;
  }
}

std::vector<TStringList> TIdIMAP4::CollectPipelined(const std::vector<String>& tags,
                                                    const std::vector<String>& mailboxes) {
  StartResponse();
  std::vector<TStringList> lines(tags.size());
  std::vector<bool> answered(tags.size(), false);
  size_t left = tags.size();
  const auto firstOpen = [&] {
    size_t k = 0;
    while (answered[k]) ++k;
    return k;
  };
  while (left > 0) {
    TIdIMAP4ResponseLine line = FinishResponseLine(ReadResponseStart());
    QueueAlert(line, false, 0);
    size_t owner = tags.size();
    if (line.Kind == lkTagged) {
      owner = TaggedOwner(line, tags, answered);
      answered[owner] = true;
      --left;
    } else if (HandUpdate(line, false) || line.KeyWord == ESearchWord) {
      owner = DataOwner(line, mailboxes, answered);
    } else {
      owner = firstOpen();
    }
    if (owner >= tags.size()) continue;
    KeepInResponse(line.OwnLength);
    lines[owner].Add(std::move(line.Text));
  }
  FireQueuedAlerts();
  return lines;
}

}  // namespace idimap
