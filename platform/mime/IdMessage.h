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
/// Answered, flagged for attention, marked for deletion, a draft, seen (read), and recent
/// (new to the mailbox).
enum TIdMessageFlags { mfAnswered = 0, mfFlagged, mfDeleted, mfDraft, mfSeen, mfRecent };
/// A set of TIdMessageFlags: bit n (1 << n) set for member n.
using TIdMessageFlagsSet = uint8_t;

/// The boundaries of the multiparts being read, innermost last.
class TIdMIMEBoundary {
 public:
  /// Enters a multipart with this boundary.
  void Push(String boundary) { stack_.push_back(std::move(boundary)); }
  /// Leaves the innermost multipart; does nothing when there is none.
  void Pop() {
    if (!stack_.empty()) stack_.pop_back();
  }
  /// The innermost boundary; empty when none.
  String Boundary() const { return stack_.empty() ? String() : stack_.back(); }
  /// How many multiparts are open.
  int Count() const { return static_cast<int>(stack_.size()); }
  /// The boundary at depth i (0: the outermost; not checked).
  const String& operator[](int i) const { return stack_[static_cast<size_t>(i)]; }
  /// Forgets every boundary.
  void Clear() { stack_.clear(); }

 private:
  std::vector<String> stack_;
};

class TIdMessage;
/// Lets the owner of a message choose where an attachment's data goes: set AAttachment to a
/// part created in AMsg's MessageParts, or leave it unset for the default temporary file.
using TIdCreateAttachmentEvent = std::function<void(TIdMessage& AMsg, const TIdHeaderList& AHeaders,
                                                    TIdAttachment*& AAttachment)>;

/// One mail message: its raw header lines and the header fields derived from them, its body
/// lines and its parts, with the flags and UID a mail store gives it.
class TIdMessage : public TIdBaseComponent {
 public:
  /// An empty message.
  explicit TIdMessage(TComponent* owner = nullptr);
  ~TIdMessage() override;

  /// Raw header lines as received (folded lines stay separate lines).
  TStringList& Headers() { return headers_; }
  /// \copydoc Headers()
  const TStringList& Headers() const { return headers_; }
  /// Body lines: the text of a message without parts, or what stands outside its parts.
  TStringList& Body() { return body_; }
  /// \copydoc Body()
  const TStringList& Body() const { return body_; }
  /// Text parts and attachments, in the order of the message.
  TIdMessageParts& MessageParts() { return parts_; }
  /// \copydoc MessageParts()
  const TIdMessageParts& MessageParts() const { return parts_; }

  /// The unique identifier the mail store gives the message; empty when unknown.
  String UID;
  /// The message's flags (a set of TIdMessageFlags).
  TIdMessageFlagsSet Flags = 0;
  /// When set, the body is kept as it came (its lines decoded with CharSet), without MIME decoding.
  bool NoDecode = false;

  /// Subject, encoded words decoded.
  String Subject;
  /// The first mailbox of From.
  TIdEmailAddressItem From;
  /// The first mailbox of Sender.
  TIdEmailAddressItem Sender;
  /// The mailboxes of Reply-To.
  TIdEmailAddressList ReplyTo;
  TIdEmailAddressList Recipients;  ///< the mailboxes of To
  /// The mailboxes of Cc.
  TIdEmailAddressList CCList;
  /// The mailboxes of Bcc.
  TIdEmailAddressList BccList;
  /// The Date field as a UTC time; empty when the header has no valid date.
  std::optional<std::chrono::sys_seconds> Date;
  /// Message-ID as written, angle brackets included.
  String MsgId;
  /// In-Reply-To as written.
  String InReplyTo;
  /// References as written.
  String References;
  /// Content-Type without its "charset" and "boundary" parameters, which go to CharSet and
  /// MIMEBoundary.
  String ContentType;
  /// The "charset" parameter of Content-Type; empty when it has none.
  String CharSet;
  /// Content-Transfer-Encoding as written.
  String ContentTransferEncoding;
  /// Content-Disposition as written, with its parameters.
  String ContentDisposition;
  /// The boundaries of the multiparts being read; the message's own boundary is pushed when
  /// its Content-Type is multipart and has one.
  TIdMIMEBoundary& MIMEBoundary() { return boundary_; }
  /// \copydoc MIMEBoundary()
  const TIdMIMEBoundary& MIMEBoundary() const { return boundary_; }
  /// Every other header line ("Name: value", folded lines joined).
  TIdHeaderList& ExtraHeaders() { return extraHeaders_; }
  /// \copydoc ExtraHeaders()
  const TIdHeaderList& ExtraHeaders() const { return extraHeaders_; }

  /// Whether the content type is multipart.
  bool IsMultipart() const;

  /// Empties every header field, the raw header lines, the body, the parts, UID and flags.
  virtual void Clear();
  /// Replaces the raw header lines by the lines of text (split at CR LF, CR or LF). The empty
  /// line that ends a header is no header line: empty lines at the end are dropped.
  void SetRawHeaders(StringView text);
  /// Derives the header fields from the raw header lines (the fields are emptied first). Folded
  /// lines are joined; a field given twice keeps its last value, an address list collects the
  /// mailboxes of all its lines, and lines of no field here go to ExtraHeaders.
  virtual void ProcessHeaders();
  /// Clears the message, then reads one RFC 822 / MIME message from the stream's position to its
  /// end: the header up to the first empty line, then (unless headersOnly) the body and parts.
  void LoadFromStream(TStream& stream, bool headersOnly = false);

  /// Chooses where each attachment's data goes (see TIdCreateAttachmentEvent); unset: in
  /// temporary files.
  TIdCreateAttachmentEvent OnCreateAttachment;
  /// The attachment factory: OnCreateAttachment first; when it gives none, a new
  /// TIdAttachmentFile in MessageParts.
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
  /// The item's message.
  TIdMessage& Msg() { return *msg_; }
  /// \copydoc Msg()
  const TIdMessage& Msg() const { return *msg_; }

 private:
  std::unique_ptr<TIdMessage> msg_;
};

/// Messages in the order they were added, each owned by its item.
class TIdMessageCollection {
 public:
  /// Appends a new item with a new, empty message and gives it.
  TIdMessageItem& Add();
  /// The number of items.
  int Count() const { return static_cast<int>(items_.size()); }
  /// The item at index i (from 0; not checked).
  TIdMessageItem& operator[](int i) { return *items_[static_cast<size_t>(i)]; }
  /// \copydoc operator[](int)
  const TIdMessageItem& operator[](int i) const { return *items_[static_cast<size_t>(i)]; }
  /// Frees every item and its message.
  void Clear() { items_.clear(); }

 private:
  std::vector<std::unique_ptr<TIdMessageItem>> items_;
};

}  // namespace idimap
