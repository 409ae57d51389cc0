#include "IdReply.h"

namespace idimap {

void TIdReply::SetCode(const String& value) {
  if (value == code_) {
    return;
  }
  if (!IsValidCode(value)) {
    throw EIdException(FormatMessage(IdText::ReplyCodeNotValid, {value}));
  }
  // A new code starts a new reply: whatever the record held belonged to the old one.
  Clear();
  code_ = value;
}

TStringList& TIdReply::BuildFormattedReply() {
  formatted_.Clear();
  return formatted_;
}

void TIdReply::Clear() {
  text_.Clear();
  code_.clear();
}

}  // namespace idimap
