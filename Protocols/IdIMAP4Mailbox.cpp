// Selecting a mailbox and reading its status.
#include "IdIMAP4.h"
#include "IdIMAP4Parsers.h"
#include "IdIMAP4Words.h"
#include "platform/rtl/IdFinally.h"

namespace idimap {

bool TIdIMAP4::OpenMailbox(const String& name) {
  return WithSecretsMasked([&] {
    RequireState({ssAuthenticated, ssSelected});
    if (!SendSelect(name, CommandWords[cmdSELECT])) return false;
    mailbox_->MailboxName = name;
    SessionState = ssSelected;
    RetrieveSelected();
    return true;
  });
}

bool TIdIMAP4::ExamineMailbox(const String& name) {
  return WithSecretsMasked([&] {
    RequireState({ssAuthenticated, ssSelected});
    // A refused EXAMINE leaves no mailbox selected (RFC 3501, 6.3.1).
    if (!SendSelect(name, CommandWords[cmdEXAMINE])) {
      if (SessionState == ssSelected) SessionState = ssAuthenticated;
      return false;
    }
    mailbox_->MailboxName = name;
    SessionState = ssSelected;
    return true;
  });
}

bool TIdIMAP4::SendSelect(const String& name, const char16_t* word) {
  const String command = String(word) + u" " + IMAPQuotedString(EncodeMailboxName(name));
  const String tag = NextCommandTag();
  RequireIOHandler();
  DiscardPendingInput();
  selecting_ = true;
  const String code = RunThenAlways(
      [&] {
        return SendCommandLine(
            tag, command, {u"FLAGS", u"OK", u"EXISTS", u"RECENT", u"[READ-WRITE]", u"[ALERT]"});
      },
      [&] { selecting_ = false; });
  if (code != u"OK") {
    FireQueuedAlerts();
    return false;
  }
  ParseSelectStatus();
  return true;
}

void TIdIMAP4::ParseSelectStatus() {
  // The whole response has been read. The alerts of its status lines come from the status
  // parse, as it reaches each; those of the other lines (the drain's, a NO line's, the tagged
  // line's) are fired in their place among them.
  std::vector<TIdIMAP4QueuedAlert> others;
  for (TIdIMAP4QueuedAlert& alert : alerts_) {
    if (!alert.InText) others.push_back(std::move(alert));
  }
  alerts_.clear();
  size_t next = 0;
  const auto fireOthersBefore = [&](size_t textLine) {
    while (next < others.size() && others[next].TextLinesBefore <= textLine) {
      FireAlert(others[next++].Text);
    }
  };
  ParseMailboxStatusIndexed(*mailbox_, LastReply().Text(),
                            [&](size_t textLine, const String& text) {
                              fireOthersBefore(textLine);
                              FireAlert(text);
                            });
  fireOthersBefore(SIZE_MAX);
}

void TIdIMAP4::RetrieveSelected() {
  switch (RetrieveOnSelect) {
    case rsHeaders:
      FetchAllHeaders(mailbox_->Messages.get());
      break;
    case rsMessages:
      FetchAllMessages(mailbox_->Messages.get());
      break;
    case rsDisabled:
      break;
  }
}

TIdMailFlagSet TIdIMAP4::ParseFlagList(StringView text) {
  return idimap::ParseFlagList(text);
}

void TIdIMAP4::ParseMailboxStatus(TIdMailBox& mailbox, const TStringList& lines) {
  WithSecretsMasked([&] {
    idimap::ParseMailboxStatus(mailbox, lines, [this](const String& text) { FireAlert(text); });
  });
}

}  // namespace idimap
