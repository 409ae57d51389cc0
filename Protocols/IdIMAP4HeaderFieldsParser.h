/// \file
/// The parser of one FETCH line of the header fields' fetch, text-only beside the client, so
/// that it is tested with tables and fuzzed without one.
#pragma once

#include "IdIMAP4HeaderFields.h"
#include "IdIMAP4ResponseLine.h"

namespace idimap {

/// What one FETCH line of the header fields' response says.
struct TIdIMAP4HeaderFieldsLine {
  /// The UID, the number, the flags and the fields' text the line gives.
  TIdIMAP4HeaderFields Fields;
  /// Whether the line carried a UID (in 32 bits, above 0).
  bool HasUID = false;
  /// Whether the line carried the header fields' item (as a literal, a quoted string or NIL).
  bool HasItem = false;
};

/// Reads a FETCH data line as the response-line step gives it ("* n FETCH (...)", its literals
/// in Text where its Literals say): the UID, the flags, and the header fields' item, whose value
/// is the text of a literal (empty when the literal was dropped), a quoted string, or NIL.
/// Literals of other items are passed over. False when the line is not an untagged FETCH line
/// with a number. Never raises.
bool ParseHeaderFieldsLine(const TIdIMAP4ResponseLine& line, TIdIMAP4HeaderFieldsLine& parsed);

}  // namespace idimap
