/// \file
/// Charsets of mail text: bytes in a named charset turned into UTF-16 text through iconv.
#pragma once

#include <string>
#include <string_view>

#include "../rtl/IdString.h"

namespace idimap {

/// Whether the bytes are well-formed UTF-8 (ASCII included).
bool IsValidUtf8(std::string_view bytes);

/// The text of bytes written in the named charset. Names compare without regard to case and may
/// be quoted; common mislabels are mapped to the charset meant (latin1 and us-ascii to
/// windows-1252, gb2312 to GB18030, ks_c_5601-1987 to CP949, ...). An empty or unknown charset
/// reads the bytes as UTF-8 when they are well-formed and as windows-1252 otherwise. A byte
/// sequence the charset does not allow becomes U+FFFD.
String DecodeCharset(std::string_view bytes, StringView charset);

/// Header text that came without a charset (RFC 6532 allows raw UTF-8): UTF-8 when the bytes are
/// well-formed, otherwise one character per byte.
String DecodeHeaderBytes(std::string_view bytes);

/// Whether iconv can read the named charset.
bool IsKnownCharset(StringView charset);

/// Each code unit's low eight bits as one byte (text read with the eight-bit encoding).
std::string EightBitBytes(StringView text);
/// Each byte as one code unit.
String EightBitText(std::string_view bytes);

}  // namespace idimap
