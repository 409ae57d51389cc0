/// \file
/// The reply record base: a status code validated on change, text lines, and the hooks that a
/// protocol's reply class fills in.
#pragma once

#include "../core/IdExceptions.h"
#include "../rtl/Component.h"
#include "../rtl/StringList.h"

namespace idimap {

/// A server's reply to one command: its status code and its text lines. A protocol's reply class
/// says which codes are valid, how a reply is parsed and which error a failed one raises.
class TIdReply : public TObject {
 public:
  TIdReply() = default;
  ~TIdReply() override = default;

  /// The status code; empty for a cleared record.
  const String& Code() const { return code_; }
  /// Sets the code. Setting the value already held does nothing. Any other value is first
  /// checked with IsValidCode (EIdException "Reply Code is not valid: %s" when it fails, record
  /// unchanged); then the record is cleared and the value stored.
  void SetCode(const String& value);

  /// The reply's text lines.
  TStringList& Text() { return text_; }
  /// \copydoc Text()
  const TStringList& Text() const { return text_; }
  /// Replaces the text lines by a copy of lines; the code stays.
  void SetText(const TStringList& lines) { text_.Assign(lines); }

  /// Whether code is one of the protocol's status codes (SetCode accepts only those).
  virtual bool IsValidCode(const String& code) const = 0;
  /// Gives the formatted-reply buffer, emptied unless a subclass fills it.
  virtual TStringList& BuildFormattedReply();
  /// Parses the lines of a reply as received into code and text.
  virtual void SetFormattedReply(const TStringList& lines) = 0;
  /// Empties the code and the text lines.
  virtual void Clear();
  /// Whether a line ends a reply; protocols that delimit replies themselves keep this.
  virtual bool IsEndReply(const String& /*line*/) const { return false; }
  /// Raises the protocol's exception for this reply.
  virtual void RaiseErrorForReply() = 0;

 protected:
  /// Stores the code without the validity check (for SetFormattedReply and Clear).
  void StoreCode(const String& value) { code_ = value; }
  /// The buffer BuildFormattedReply gives, for subclasses to fill.
  TStringList& FormattedReplyBuffer() { return formatted_; }

 private:
  String code_;
  TStringList text_;
  TStringList formatted_;
};

}  // namespace idimap
