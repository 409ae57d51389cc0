/*
 * Serves each line whole as a single piece, for sources that define only ReadLn.
 */
#include "IdMessageSource.h"

#include "IdCharsets.h"

namespace idimap {

bool TIdMessageSource::ReadLinePiece(std::string& piece, bool& lineEnd) {
  String line;
  const bool more = ReadLn(line);
  piece = EightBitBytes(line);
  lineEnd = true;
  return more;
}

}  // namespace idimap
