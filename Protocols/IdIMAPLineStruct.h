/// \file
/// The client's record of the last FETCH data line parsed (TIdIMAP4::ParseFetchLine and
/// TIdIMAP4::ParseFetchTrailer fill it).
#pragma once

#include <cstdint>

#include "IdMailBox.h"
#include "platform/rtl/IdString.h"

namespace idimap {

/// The last FETCH data line parsed, completed by the text that followed its literal.
class TIdIMAPLineStruct {
 public:
  /// Sets every field to the value a parse starts from.
  void Reset();

  bool IsUntagged = false;   ///< the line began with "*"
  String MessageNumber;      ///< the numeric word after "*", as text
  String Command;            ///< the command word, such as "FETCH"
  String UID;                ///< the value after the item "UID"
  TIdMailFlagSet Flags = 0;  ///< the flags in the list after the item "FLAGS"
  bool Complete = false;     ///< the data list closes on this line
  int32_t LiteralSize = 0;   ///< byte count of the literal that follows; 0 for {NIL}, -1 for none
  bool HasLiteral = false;   ///< a literal of LiteralSize bytes follows ({0} too, {NIL} not)
  String DataItem;           ///< the requested item found, or the item announcing the literal
  String DataValue;          ///< the value after DataItem, or all after the command word
};

}  // namespace idimap
