#include "IdMessage.h"

#include "IdCoders.h"
#include "IdMessageReader.h"
#include "IdStreamSource.h"

namespace idimap {

TIdMessage::TIdMessage(TComponent* owner) : TIdBaseComponent(owner) {}
TIdMessage::~TIdMessage() = default;

void TIdMessage::ClearHeaderFields() {
  Subject.clear();
  From = TIdEmailAddressItem();
  Sender = TIdEmailAddressItem();
  ReplyTo.Clear();
  Recipients.Clear();
  CCList.Clear();
  BccList.Clear();
  Date.reset();
  MsgId.clear();
  InReplyTo.clear();
  References.clear();
  ContentType.clear();
  CharSet.clear();
  ContentTransferEncoding.clear();
  ContentDisposition.clear();
  boundary_.Clear();
  extraHeaders_.Clear();
}

void TIdMessage::Clear() {
  ClearHeaderFields();
  headers_.Clear();
  body_.Clear();
  parts_.Clear();
  UID.clear();
  Flags = 0;
}

void TIdMessage::SetRawHeaders(StringView text) {
  headers_.SetText(text);
  while (!headers_.Empty() && headers_.Last().empty()) headers_.Delete(headers_.Count() - 1);
}

bool TIdMessage::IsMultipart() const {
  return StartsText(u"multipart/", ContentType);
}

void TIdMessage::ProcessHeaders() {
  ClearHeaderFields();
  TIdHeaderList unfolded;
  unfolded.AddUnfolded(headers_);
  for (int i = 0; i < unfolded.Count(); ++i) {
    const String name = unfolded.Names(i);
    const String value = Trim(unfolded.ValueFromIndex(i));
    auto is = [&](const char16_t* field) { return SameText(name, field); };
    auto firstAddress = [&](TIdEmailAddressItem& item) {
      TIdEmailAddressList list;
      list.AddAddresses(value);
      if (!list.Empty()) item = list[0];
    };
    if (name.empty()) {
      continue;
    } else if (is(u"Subject")) {
      Subject = DecodeHeaderWords(value);
    } else if (is(u"From")) {
      firstAddress(From);
    } else if (is(u"Sender")) {
      firstAddress(Sender);
    } else if (is(u"Reply-To")) {
      ReplyTo.AddAddresses(value);
    } else if (is(u"To")) {
      Recipients.AddAddresses(value);
    } else if (is(u"Cc")) {
      CCList.AddAddresses(value);
    } else if (is(u"Bcc")) {
      BccList.AddAddresses(value);
    } else if (is(u"Date")) {
      Date = ParseMailDate(value);
    } else if (is(u"Message-ID")) {
      MsgId = value;
    } else if (is(u"In-Reply-To")) {
      InReplyTo = value;
    } else if (is(u"References")) {
      References = value;
    } else if (is(u"Content-Type")) {
      String boundary;
      ContentType =
          RemoveHeaderParam(RemoveHeaderParam(value, u"charset", CharSet), u"boundary", boundary);
      if (!boundary.empty() && StartsText(u"multipart/", ContentType)) boundary_.Push(boundary);
    } else if (is(u"Content-Transfer-Encoding")) {
      ContentTransferEncoding = value;
    } else if (is(u"Content-Disposition")) {
      ContentDisposition = value;
    } else {
      extraHeaders_.Add(unfolded[i]);
    }
  }
}

void TIdMessage::LoadFromStream(TStream& stream, bool headersOnly) {
  Clear();
  TIdStreamSource source(stream);
  ReadMessageFrom(*this, source, headersOnly);
}

TIdAttachment* TIdMessage::CreateAttachment(const TIdHeaderList& headers) {
  TIdAttachment* attachment = nullptr;
  if (OnCreateAttachment) OnCreateAttachment(*this, headers, attachment);
  if (attachment == nullptr) attachment = &parts_.Add<TIdAttachmentFile>();
  return attachment;
}

TIdMessageItem& TIdMessageCollection::Add() {
  items_.push_back(std::make_unique<TIdMessageItem>());
  return *items_.back();
}

}  // namespace idimap
