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

/// Quoted-printable decoding of one line that comes in pieces of any size, with the bytes that
/// DecodeQuotedPrintableLine gives for the whole line. What a piece cannot decide waits: an "="
/// and up to one character after it, and the blanks at its end (dropped if the line ends there).
class TIdQuotedPrintableDecoder {
 public:
  /// Decodes what it can of the next piece of the line and appends the bytes to out.
  void Update(std::string_view text, std::string& out);
  /// The line is complete: appends what waits and starts over for the next line. Gives whether
  /// the line ended in a soft line break.
  bool EndLine(std::string& out);

 private:
  /// Takes one character, as Update does.
  void Step(char c, std::string& out);
  /// Whether characters wait.
  bool Waiting() const { return escapeLength_ > 0 || !blanks_.empty(); }

  char escape_[2] = {};   ///< an "=" and the hex digit after it that wait for what follows
  int escapeLength_ = 0;  ///< how many
  std::string blanks_;    ///< blanks after them that wait for the end of the line or more text
};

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
