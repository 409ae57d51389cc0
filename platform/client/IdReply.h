/// \file
/// The reply record base: a status code validated on change, text lines, and the hooks that a
/// protocol's reply class fills in.
#pragma once

#include "../core/IdExceptions.h"
#include "../rtl/Component.h"
#include "../rtl/StringList.h"

namespace idimap {

class TIdReply : public TObject {
 public:
  TIdReply() = default;
  ~TIdReply() override = default;

  const String& Code() const { return code_; }
  /// Setting the value already held does nothing. Any other value is first checked with
  /// IsValidCode (EIdException "Reply Code is not valid: %s" when it fails, record unchanged);
  /// then the record is cleared and the value stored.
  void SetCode(const String& value);

  TStringList& Text() { return text_; }
  const TStringList& Text() const { return text_; }
  void SetText(const TStringList& lines) { text_.Assign(lines); }

  virtual bool IsValidCode(const String& code) const = 0;
  /// Gives the formatted-reply buffer, emptied unless a subclass fills it.
  virtual TStringList& BuildFormattedReply();
  virtual void SetFormattedReply(const TStringList& lines) = 0;
  virtual void Clear();
  /// Whether a line ends a reply; protocols that delimit replies themselves keep this.
  virtual bool IsEndReply(const String& /*line*/) const { return false; }
  virtual void RaiseErrorForReply() = 0;

 protected:
  /// Stores the code without the validity check (for SetFormattedReply and Clear).
  void StoreCode(const String& value) { code_ = value; }
  TStringList& FormattedReplyBuffer() { return formatted_; }

 private:
  String code_;
  TStringList text_;
  TStringList formatted_;
};

}  // namespace idimap
