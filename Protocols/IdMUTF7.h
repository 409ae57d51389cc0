/// \file
/// Mailbox names in the modified UTF-7 form that IMAP commands carry them in.
#pragma once

#include "platform/rtl/IdString.h"

namespace idimap {

/// The modified UTF-7 codec of IMAP mailbox names.
class TIdMUTF7 {
 public:
  /// Gives the modified UTF-7 form of a UTF-16 mailbox name: printable US-ASCII other than "&"
  /// passes through, "&" becomes "&-", and every run of other code units becomes "&", the
  /// modified base64 of the run's code units as big-endian 16-bit values, and "-". Surrogates are
  /// encoded as the code units they are, unchecked. A name already in this form is encoded again.
  /// Never fails on account of its input.
  String Encode(StringView name) const;
  /// The UTF-16 name of a modified UTF-7 one ("&-" is "&", "&...-" a base64 run of big-endian
  /// code units); false, with name unchanged, for text that is not in that form.
  bool Decode(StringView encoded, String& name) const;
};

}  // namespace idimap
