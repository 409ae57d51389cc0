/// \file
/// Transfer codings of mail: base64 (through OpenSSL), quoted-printable, uuencode, and the
/// encoded words of header fields (RFC 2047).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "../rtl/IdString.h"

namespace idimap {

/// The base64 of bytes (OpenSSL's coder), padded, without line breaks.
std::string EncodeBase64(std::string_view bytes);

/// Whole groups of four base64 characters decoded by OpenSSL's coder and appended to out; the
/// "=" characters at the end (padding) give no bytes. False, with nothing appended, when text is
/// not whole groups of the alphabet and "=".
bool DecodeBase64Groups(std::string_view text, std::string& out);

/// Base64 decoding that takes its text in pieces of any size (lines, say). Characters outside the
/// alphabet (line breaks, blanks, junk) are skipped. A padded group ends a run of data; text after
/// it starts a new run, as mailers that pad every line produce. A last group without padding is
/// decoded as far as it goes. The text is decoded in one pass over a table, whole groups straight
/// from it.
class TIdBase64Decoder {
 public:
  /// Decodes what it can of text and appends the bytes to out.
  void Update(std::string_view text, std::string& out);
  /// Decodes what is left and starts over.
  void Final(std::string& out);

 private:
  unsigned char group_[4] = {};  ///< characters of a group waiting for the rest of it
  int have_ = 0;                 ///< how many
};

/// All of text decoded at once, as one TIdBase64Decoder run (Update, then Final) gives it.
std::string DecodeBase64(std::string_view text);

/// One line of quoted-printable text (without its line break) appended to out as bytes. Gives
/// whether the line ends in a soft line break ("="), which joins it to the next line; trailing
/// blanks are dropped as the coding demands. An "=" not followed by two hex digits is kept.
bool DecodeQuotedPrintableLine(std::string_view line, std::string& out);

/// The "Q" coding of encoded words: quoted-printable with "_" for a space.
std::string DecodeQEncoding(std::string_view text);

/// One line of uuencoded data appended to out (its first character gives the byte count).
void DecodeUULine(std::string_view line, std::string& out);

/// The header text with its encoded words ("=?charset?B?...?=" and "=?charset?Q?...?=") decoded;
/// blanks between two adjacent encoded words are dropped, and adjacent words of one charset are
/// joined before their bytes are decoded, so a character split across two words survives.
/// Malformed words stay as they are.
String DecodeHeaderWords(StringView text);

}  // namespace idimap
