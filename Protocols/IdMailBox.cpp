/*
 * Sets up, empties and frees the record of one mailbox, so that a new record and a cleared one
 * hold the same values.
 */
#include "IdMailBox.h"

#include "platform/mime/IdMessage.h"

namespace idimap {

TIdMailBox::TIdMailBox(TComponent* owner)
    : TIdBaseComponent(owner), Messages(std::make_unique<TIdMessageCollection>()) {
  TIdMailBox::Clear();
}

// Defined here because freeing Messages needs its complete type, which the header only
// forward-declares.
TIdMailBox::~TIdMailBox() {
  Messages.reset();
}

void TIdMailBox::Clear() {
  TotalMessageCount = 0;
  RecentMessageCount = 0;
  SizeOfMessages = 0;
  FirstUnseenMessage = 0;
  UIDValidity.clear();
  UIDNext.clear();
  MailboxName.clear();
  AccessMode = amReadOnly;
  State = 1;
  DeletedMsgs.clear();
  SearchResult.clear();
  Flags = 0;
  PermanentFlags = 0;
  if (Messages) {
    Messages->Clear();
  }
}

}  // namespace idimap
