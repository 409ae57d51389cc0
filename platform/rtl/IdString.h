/// \file
/// Text as the rest of the system sees it: UTF-16 strings, with conversions only at the edges.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

/// Every name the library defines: the IMAP client, its platform layer and their helpers.
namespace idimap {

/// Text: UTF-16 code units.
using String = std::u16string;
/// A view of text that is not copied.
using StringView = std::u16string_view;

/// Widens each byte to one code unit (the Latin-1 reading): for ASCII text held in a
/// std::string. A u"..." literal is a String already.
String FromAscii(std::string_view text);
/// Decodes UTF-8; each broken or invalid sequence becomes one U+FFFD.
String FromUtf8(std::string_view text);
/// Encodes as UTF-8; a lone surrogate becomes U+FFFD.
std::string ToUtf8(StringView text);

/// Removes leading and trailing code units whose value is 32 or below.
String Trim(StringView text);
/// Removes leading code units whose value is 32 or below.
String TrimLeft(StringView text);
/// Removes trailing code units whose value is 32 or below.
String TrimRight(StringView text);

/// The upper case of c, by the case folding used for protocol words: ASCII letters and the
/// Latin-1 letters fold; nothing else.
char16_t UpCaseChar(char16_t c);
/// text with every letter in upper case (as UpCaseChar folds).
String UpperCase(StringView text);
/// text with every letter in lower case (ASCII and Latin-1 letters only).
String LowerCase(StringView text);
/// Whether a and b are equal without regard to case (as UpCaseChar folds).
bool SameText(StringView a, StringView b);
/// Whether text starts with prefix, without regard to case.
bool StartsText(StringView prefix, StringView text);
/// Whether text ends with suffix, without regard to case.
bool EndsText(StringView suffix, StringView text);
/// Whether text starts with prefix, code unit for code unit.
bool StartsStr(StringView prefix, StringView text);
/// Whether text ends with suffix, code unit for code unit.
bool EndsStr(StringView suffix, StringView text);

/// Reads text, trimmed, as a signed 32-bit decimal with an optional sign. Gives false, leaving
/// value unchanged, when it is not one or lies outside the 32-bit range.
bool TryStrToInt(StringView text, int32_t& value);
/// Reads text as TryStrToInt does; raises EConvertError with
/// "''%s'' is not a valid integer value" (the trimmed text in place of %s) when it is not one.
int32_t StrToInt(StringView text);
/// value in decimal, with a "-" when negative.
String IntToStr(int64_t value);

/// Builds a message from a format: each %s and %d is replaced, in order, by the next argument,
/// and %% by one "%". A placeholder without an argument left stays as it is.
String FormatMessage(StringView format, std::initializer_list<String> args);

/// Secrets of at least this many characters are masked wherever they occur.
inline constexpr size_t MaskAnywhereLength = 6;

/// Replaces with mask every occurrence of secret in text, leftmost first and without overlap. A
/// secret shorter than MaskAnywhereLength is masked only where it stands as a whole token: at
/// the text's start or right after a character that is neither a letter nor a digit, and at the
/// text's end or right before such a character (so that "ation" in "Authentication" stays); a
/// longer one wherever it occurs, doubled or glued to other text. An empty secret masks nothing.
String MaskSecret(StringView text, StringView secret, StringView mask);
/// Replaces every occurrence of what in text with with (nothing when what is empty).
String ReplaceAllOf(StringView text, StringView what, StringView with);

/// Splits at the first space: the word before it and the rest after it, both trimmed (without
/// a space, all of text, trimmed, and an empty rest).
void SplitFirstWord(StringView text, String& first, String& rest);

}  // namespace idimap
