// The message model: one mail message with its raw header lines, the header fields derived
// from them, its body lines and its parts.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "../core/IdComponent.h"
#include "../rtl/Stream.h"
#include "../rtl/StringList.h"

// Per-message flags, laid out like the IMAP client's flag set: bit n stands for member n.
enum TIdMessageFlags { mfAnswered = 0, mfFlagged, mfDeleted, mfDraft, mfSeen, mfRecent };
using TIdMessageFlagsSet = uint8_t;

class TIdMessage : public TIdBaseComponent {
 public:
  explicit TIdMessage(TComponent* owner = nullptr);
  ~TIdMessage() override;

  // Raw header lines as received.
  TStringList& Headers() { return headers_; }
  const TStringList& Headers() const { return headers_; }
  // Body lines (of a message without parts, or the text before the first part).
  TStringList& Body() { return body_; }
  const TStringList& Body() const { return body_; }

  String UID;
  TIdMessageFlagsSet Flags = 0;
  // When set, the body is kept as it came, without MIME decoding.
  bool NoDecode = false;
  String CharSet;

  // Derived from the raw header lines by ProcessHeaders.
  String Subject;

  // Empties every header field, the raw header lines, the body, the parts, UID and flags.
  virtual void Clear();
  // Replaces the raw header lines by the lines of text (split at CR LF, CR or LF).
  void SetRawHeaders(StringView text) { headers_.SetText(text); }
  // Derives the header fields from the raw header lines.
  virtual void ProcessHeaders();
  // Clears the message, then reads one RFC 822 / MIME message from the stream's position to its end.
  void LoadFromStream(TStream& stream, bool headersOnly = false);

 private:
  TStringList headers_;
  TStringList body_;
};

// An item of a message collection; it creates and owns one message.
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
  // Appends a new item with a new, empty message and gives it.
  TIdMessageItem& Add();
  int Count() const { return static_cast<int>(items_.size()); }
  TIdMessageItem& operator[](int i) { return *items_[static_cast<size_t>(i)]; }
  const TIdMessageItem& operator[](int i) const { return *items_[static_cast<size_t>(i)]; }
  // Frees every item and its message.
  void Clear() { items_.clear(); }

 private:
  std::vector<std::unique_ptr<TIdMessageItem>> items_;
};
