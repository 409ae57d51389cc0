/// \file
/// Where the message model reads a message from: its next line, or its next bytes. A source knows
/// where the message ends and undoes whatever its transport did to the lines on the way (a
/// connection's stuffed dots), so the readers over it see the message's own lines.
#pragma once

#include <cstddef>
#include <string>

#include "../rtl/IdString.h"

namespace idimap {

/// A message to read, line by line or in bytes, up to its end.
class TIdMessageSource {
 public:
  virtual ~TIdMessageSource() = default;

  /// The next line of the message into line: its bytes up to LF, a CR right before the LF
  /// dropped, each byte one code unit. Gives false, with line empty, at the end of the message.
  virtual bool ReadLn(String& line) = 0;
  /// The next piece of the message's current line into piece, as bytes (each code unit of the
  /// line one byte), so that a long line need not be held whole: lineEnd tells whether the
  /// piece ends the line (its LF and the CR right before it dropped). Gives false, with piece
  /// empty, at the end of the message. Here the whole line through ReadLn; a source whose lines
  /// have no limit of their own gives them in pieces of a bounded size.
  virtual bool ReadLinePiece(std::string& piece, bool& lineEnd);
  /// Up to count of the message's next bytes into buffer; gives how many (0 only at its end).
  virtual size_t ReadBytes(void* buffer, size_t count) = 0;
};

}  // namespace idimap
