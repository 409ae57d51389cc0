/*
 * Fills a message's fields from its raw header lines and resets them between loads. ProcessHeaders
 * joins folded lines, then offers each one to the address reader and the text reader; what neither
 * takes goes to the extra headers. The raw lines must be in place before it runs, and it can run
 * again because it empties the derived fields first.
 */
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
  // Without this, a second ProcessHeaders would push the message's own boundary twice.
  boundary_.Clear();
  extraHeaders_.Clear();
}

// NoDecode and OnCreateAttachment are left alone, so settings made before LoadFromStream still
// hold during the load.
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

namespace {

bool Is(StringView name, const char16_t* field) {
  return SameText(name, field);
}

// The fields that hold a mailbox list; false for any other field.
bool ReadAddressField(TIdMessage& m, StringView name, StringView value) {
  TIdEmailAddressList* list = nullptr;
  TIdEmailAddressItem* first = nullptr;
  if (Is(name, u"From")) {
    first = &m.From;
  } else if (Is(name, u"Sender")) {
    first = &m.Sender;
  } else if (Is(name, u"Reply-To")) {
    list = &m.ReplyTo;
  } else if (Is(name, u"To")) {
    list = &m.Recipients;
  } else if (Is(name, u"Cc")) {
    list = &m.CCList;
  } else if (Is(name, u"Bcc")) {
    list = &m.BccList;
  } else {
    return false;
  }
  if (list) {
    list->AddAddresses(value);
  } else {
    TIdEmailAddressList mailboxes;
    mailboxes.AddAddresses(value);
    // A value without a mailbox leaves the one from an earlier line of the same field in place.
    if (!mailboxes.Empty()) *first = mailboxes[0];
  }
  return true;
}

// Content-Type without its charset and boundary, which go to their own fields.
void ReadContentType(TIdMessage& m, StringView value) {
  String boundary;
  // The inner call runs first and takes out charset; the outer one then takes boundary from what
  // remains.
  m.ContentType =
      RemoveHeaderParam(RemoveHeaderParam(value, u"charset", m.CharSet), u"boundary", boundary);
  // A boundary given with another type, such as text/plain, is removed from ContentType but not
  // pushed, so body lines are not matched against it.
  if (!boundary.empty() && StartsText(u"multipart/", m.ContentType)) {
    m.MIMEBoundary().Push(boundary);
  }
}

// The fields kept as text, decoded or not; false for any other field.
bool ReadTextField(TIdMessage& m, StringView name, const String& value) {
  if (Is(name, u"Subject")) {
    m.Subject = DecodeHeaderWords(value);
  } else if (Is(name, u"Date")) {
    m.Date = ParseMailDate(value);
  } else if (Is(name, u"Message-ID")) {
    m.MsgId = value;
  } else if (Is(name, u"In-Reply-To")) {
    m.InReplyTo = value;
  } else if (Is(name, u"References")) {
    m.References = value;
  } else if (Is(name, u"Content-Type")) {
    ReadContentType(m, value);
  } else if (Is(name, u"Content-Transfer-Encoding")) {
    m.ContentTransferEncoding = value;
  } else if (Is(name, u"Content-Disposition")) {
    m.ContentDisposition = value;
  } else {
    return false;
  }
  return true;
}

}  // namespace

void TIdMessage::ProcessHeaders() {
  ClearHeaderFields();
  TIdHeaderList unfolded;
  unfolded.AddUnfolded(headers_);
  for (int i = 0; i < unfolded.Count(); ++i) {
    const String name = unfolded.Names(i);
    // A line without a field name is dropped here and does not reach the extra headers either.
    if (name.empty()) continue;
    const String value = Trim(unfolded.ValueFromIndex(i));
    // The order matters only for the fallback: a line is kept whole, with its value untrimmed,
    // when both readers return false.
    if (!ReadAddressField(*this, name, value) && !ReadTextField(*this, name, value)) {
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
  // The handler may leave the pointer null, which selects the default below.
  if (OnCreateAttachment) OnCreateAttachment(*this, headers, attachment);
  if (attachment == nullptr) attachment = &parts_.Add<TIdAttachmentFile>();
  return attachment;
}

// Items are held by pointer, so the returned reference stays valid when later additions make the
// vector grow.
TIdMessageItem& TIdMessageCollection::Add() {
  items_.push_back(std::make_unique<TIdMessageItem>());
  return *items_.back();
}

}  // namespace idimap
