// Text as the rest of the system sees it: UTF-16 strings, with conversions only at the edges.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace idimap {

using String = std::u16string;
using StringView = std::u16string_view;

// Literal helper: u"..." is already a String-compatible literal; this is for ASCII std::string.
String FromAscii(std::string_view text);
// UTF-8 <-> UTF-16 (invalid UTF-8 sequences become U+FFFD).
String FromUtf8(std::string_view text);
std::string ToUtf8(StringView text);

// Removes leading and trailing code units whose value is 32 or below.
String Trim(StringView text);
String TrimLeft(StringView text);
String TrimRight(StringView text);

// Case folding used for protocol words: ASCII letters and the Latin-1 letters fold; nothing else.
char16_t UpCaseChar(char16_t c);
String UpperCase(StringView text);
String LowerCase(StringView text);
bool SameText(StringView a, StringView b);
bool StartsText(StringView prefix, StringView text);  // case-insensitive prefix
bool EndsText(StringView suffix, StringView text);    // case-insensitive suffix
bool StartsStr(StringView prefix, StringView text);   // exact prefix
bool EndsStr(StringView suffix, StringView text);     // exact suffix

// A trimmed signed 32-bit decimal (optional sign). StrToInt raises EConvertError with
// "''%s'' is not a valid integer value" (the trimmed text in place of %s).
bool TryStrToInt(StringView text, int32_t& value);
int32_t StrToInt(StringView text);
String IntToStr(int64_t value);

// Builds a message from a format: each %s and %d is replaced, in order, by the next argument.
String FormatMessage(StringView format, std::initializer_list<String> args);

// Replaces with mask every occurrence of secret in text that stands as a whole token: at the
// text's start or right after a character that is neither a letter nor a digit, and at the
// text's end or right before such a character. An empty secret masks nothing.
String MaskSecret(StringView text, StringView secret, StringView mask);
// Replaces every occurrence of what in text with with (nothing when what is empty).
String ReplaceAllOf(StringView text, StringView what, StringView with);

// Splits at the first space: the word before it and the rest after it, both trimmed.
void SplitFirstWord(StringView text, String& first, String& rest);

}  // namespace idimap
