/// \file
/// The message model: one mail message with its raw header lines, the header fields derived
/// from them, its body lines and its parts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "../core/IdComponent.h"
#include "../rtl/Stream.h"
#include "../rtl/StringList.h"
#include "IdEMailAddress.h"
#include "IdHeaderList.h"
#include "IdMessageParts.h"

namespace idimap {

/// Per-message flags, laid out like the IMAP client's flag set: bit n stands for member n.
enum TIdMessageFlags { mfAnswered = 0, mfFlagged, mfDeleted, mfDraft, mfSeen, mfRecent };
using TIdMessageFlagsSet = uint8_t;

/// The boundaries of the multiparts being read, innermost last.
class TIdMIMEBoundary {
 public:
  void Push(String boundary) { stack_.push_back(std::move(boundary)); }
  void Pop() {
    if (!stack_.empty()) stack_.pop_back();
  }
  /// The innermost boundary; empty when none.
  String Boundary() const { return stack_.empty() ? String() : stack_.back(); }
  int Count() const { return static_cast<int>(stack_.size()); }
  const String& operator[](int i) const { return stack_[static_cast<size_t>(i)]; }
  void Clear() { stack_.clear(); }

 private:
  std::vector<String> stack_;
};

class TIdMessage;
/// Lets the owner of a message choose where an attachment's data goes: set AAttachment to a
/// part created in AMsg's MessageParts, or leave it unset for the default temporary file.
using TIdCreateAttachmentEvent = std::function<void(TIdMessage& AMsg, const TIdHeaderList& AHeaders,
                                                    TIdAttachment*& AAttachment)>;

class TIdMessage : public TIdBaseComponent {
 public:
  explicit TIdMessage(TComponent* owner = nullptr);
  ~TIdMessage() override;

  /// Raw header lines as received (folded lines stay separate lines).
  TStringList& Headers() { return headers_; }
  const TStringList& Headers() const { return headers_; }
  /// Body lines: the text of a message without parts, or what stands outside its parts.
  TStringList& Body() { return body_; }
  const TStringList& Body() const { return body_; }
  /// Text parts and attachments, in the order of the message.
  TIdMessageParts& MessageParts() { return parts_; }
  const TIdMessageParts& MessageParts() const { return parts_; }

  String UID;
  TIdMessageFlagsSet Flags = 0;
  /// When set, the body is kept as it came (its lines decoded with CharSet), without MIME decoding.
  bool NoDecode = false;

  /// Header fields, derived from the raw header lines by ProcessHeaders. Encoded words are
  /// decoded in Subject and in the addresses' names.
  String Subject;
  TIdEmailAddressItem From;
  TIdEmailAddressItem Sender;
  TIdEmailAddressList ReplyTo;
  TIdEmailAddressList Recipients;  ///< To
  TIdEmailAddressList CCList;
  TIdEmailAddressList BccList;
  std::optional<std::chrono::sys_seconds> Date;  ///< empty when the header has no valid date
  String MsgId;
  String InReplyTo;
  String References;
  /// Content-Type without its "charset" and "boundary" parameters, which go to CharSet and
  /// MIMEBoundary.
  String ContentType;
  String CharSet;
  String ContentTransferEncoding;
  String ContentDisposition;
  TIdMIMEBoundary& MIMEBoundary() { return boundary_; }
  const TIdMIMEBoundary& MIMEBoundary() const { return boundary_; }
  /// Every other header line ("Name: value", folded lines joined).
  TIdHeaderList& ExtraHeaders() { return extraHeaders_; }
  const TIdHeaderList& ExtraHeaders() const { return extraHeaders_; }

  /// Whether the content type is multipart.
  bool IsMultipart() const;

  /// Empties every header field, the raw header lines, the body, the parts, UID and flags.
  virtual void Clear();
  /// Replaces the raw header lines by the lines of text (split at CR LF, CR or LF). The empty
  /// line that ends a header is no header line: empty lines at the end are dropped.
  void SetRawHeaders(StringView text);
  /// Derives the header fields from the raw header lines (the fields are emptied first).
  virtual void ProcessHeaders();
  /// Clears the message, then reads one RFC 822 / MIME message from the stream's position to its
  /// end: the header up to the first empty line, then (unless headersOnly) the body and parts.
  void LoadFromStream(TStream& stream, bool headersOnly = false);

  /// The attachment factory: OnCreateAttachment first; when it gives none, a new
  /// TIdAttachmentFile in MessageParts.
  TIdCreateAttachmentEvent OnCreateAttachment;
  TIdAttachment* CreateAttachment(const TIdHeaderList& headers);

 private:
  void ClearHeaderFields();

  TStringList headers_;
  TStringList body_;
  TIdMessageParts parts_;
  TIdMIMEBoundary boundary_;
  TIdHeaderList extraHeaders_;
};

/// An item of a message collection; it creates and owns one message.
class TIdMessageItem {
 public:
  TIdMessageItem() : msg_(std::make_unique<TIdMessage>()) {}
  TIdMessage& Msg() { return *msg_; }
  const TIdMessage& Msg() const { return *msg_; }

 private:
  std::unique_ptr<TIdMessage> msg_;
};

class TIdMessageCollection {
 public:
  /// Appends a new item with a new, empty message and gives it.
  TIdMessageItem& Add();
  int Count() const { return static_cast<int>(items_.size()); }
  TIdMessageItem& operator[](int i) { return *items_[static_cast<size_t>(i)]; }
  const TIdMessageItem& operator[](int i) const { return *items_[static_cast<size_t>(i)]; }
  /// Frees every item and its message.
  void Clear() { items_.clear(); }

 private:
  std::vector<std::unique_ptr<TIdMessageItem>> items_;
};

}  // namespace idimap
