// Selecting a mailbox and reading its status.
#include "IdIMAP4.h"
#include "IdIMAP4Parsers.h"
#include "IdIMAP4Words.h"

namespace idimap {

bool TIdIMAP4::OpenMailbox(const String& name) {
  RequireState({ssAuthenticated, ssSelected});
  const String command =
      String(CommandWords[cmdSELECT]) + u" " + IMAPQuotedString(EncodeMailboxName(name));
  const String tag = NextCommandTag();
  if (SendTaggedCommand(tag, command,
                        {u"FLAGS", u"OK", u"EXISTS", u"RECENT", u"[READ-WRITE]", u"[ALERT]"}) !=
      u"OK") {
    return false;
  }
  // Its alerts have reached OnAlert already, as the response was read.
  idimap::ParseMailboxStatus(*mailbox_, LastReply().Text(), {});
  mailbox_->MailboxName = name;
  SessionState = ssSelected;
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
  return true;
}

TIdMailFlagSet TIdIMAP4::ParseFlagList(StringView text) {
  return idimap::ParseFlagList(text);
}

void TIdIMAP4::ParseMailboxStatus(TIdMailBox& mailbox, const TStringList& lines) {
  idimap::ParseMailboxStatus(mailbox, lines, [this](const String& text) { FireAlert(text); });
}

}  // namespace idimap
