#include "IdCoders.h"

#include <openssl/evp.h>

#include <array>
#include <cstring>

#include "IdCharsets.h"
#include "IdHeaderTokens.h"

namespace idimap {

namespace {

constexpr std::array<signed char, 256> MakeBase64Table() {
  std::array<signed char, 256> table{};
  for (auto& v : table) v = -1;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i)
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
  return table;
}
constexpr auto kBase64 = MakeBase64Table();

constexpr std::array<signed char, 256> MakeHexTable() {
  std::array<signed char, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 10; ++i) table['0' + i] = static_cast<signed char>(i);
  for (int i = 0; i < 6; ++i) {
    table['A' + i] = static_cast<signed char>(10 + i);
    table['a' + i] = static_cast<signed char>(10 + i);
  }
  return table;
}
constexpr auto kHex = MakeHexTable();

}  // namespace

// --- Base64 ---------------------------------------------------------------------------------

std::string EncodeBase64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

bool DecodeBase64Groups(std::string_view text, std::string& out) {
  if (text.empty()) return true;
  const size_t old = out.size();
  out.resize(old + (text.size() + 3) / 4 * 3);
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data() + old),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) {
    out.resize(old);
    return false;
  }
  // EVP_DecodeBlock counts the padding as zero bytes.
  size_t size = static_cast<size_t>(n);
  for (size_t i = text.size(); i > 0 && text[i - 1] == '=' && size > 0; --i) --size;
  out.resize(old + size);
  return true;
}

namespace {

// Decodes one group of four characters of the alphabet and "=" to out; gives the end of the
// bytes written. A group without "=" gives three bytes, "xy==" one and "xyz=" two; any other
// place of "=" gives none.
unsigned char* DecodeGroup(const unsigned char* g, unsigned char* out) {
  const int a = kBase64[g[0]];
  const int b = kBase64[g[1]];
  if (a < 0 || b < 0) return out;
  const int c = kBase64[g[2]];
  const int d = kBase64[g[3]];
  if (c < 0 && d >= 0) return out;
  const unsigned bits = (static_cast<unsigned>(a) << 18) | (static_cast<unsigned>(b) << 12) |
                        (static_cast<unsigned>(c < 0 ? 0 : c) << 6) |
                        static_cast<unsigned>(d < 0 ? 0 : d);
  *out++ = static_cast<unsigned char>(bits >> 16);
  if (c >= 0) *out++ = static_cast<unsigned char>(bits >> 8);
  if (d >= 0) *out++ = static_cast<unsigned char>(bits);
  return out;
}

}  // namespace

void TIdBase64Decoder::Update(std::string_view text, std::string& out) {
  const size_t old = out.size();
  out.resize(old + (text.size() + 4) / 4 * 3);
  auto* o = reinterpret_cast<unsigned char*>(out.data() + old);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  while (p < end) {
    // Whole groups straight from the text, as long as four characters of the alphabet follow:
    // the body of a line.
    if (have_ == 0) {
      while (end - p >= 4) {
        const int a = kBase64[p[0]];
        const int b = kBase64[p[1]];
        const int c = kBase64[p[2]];
        const int d = kBase64[p[3]];
        if ((a | b | c | d) < 0) break;
        const unsigned bits = (static_cast<unsigned>(a) << 18) | (static_cast<unsigned>(b) << 12) |
                              (static_cast<unsigned>(c) << 6) | static_cast<unsigned>(d);
        o[0] = static_cast<unsigned char>(bits >> 16);
        o[1] = static_cast<unsigned char>(bits >> 8);
        o[2] = static_cast<unsigned char>(bits);
        o += 3;
        p += 4;
      }
      if (p == end) break;
    }
    // Line breaks, junk and padding one at a time; a group that holds "=" ends a run.
    const unsigned char c = *p++;
    if (kBase64[c] < 0 && c != '=') continue;
    group_[have_++] = c;
    if (have_ == 4) {
      o = DecodeGroup(group_, o);
      have_ = 0;
    }
  }
  out.resize(static_cast<size_t>(reinterpret_cast<char*>(o) - out.data()));
}

void TIdBase64Decoder::Final(std::string& out) {
  // Leftover "=" characters mean nothing; two or three data characters still give bytes.
  unsigned char rest[4] = {'=', '=', '=', '='};
  int n = 0;
  for (int i = 0; i < have_; ++i) {
    if (group_[i] != '=') rest[n++] = group_[i];
  }
  have_ = 0;
  if (n < 2) return;
  unsigned char bytes[3];
  const unsigned char* end = DecodeGroup(rest, bytes);
  out.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(end - bytes));
}

std::string DecodeBase64(std::string_view text) {
  TIdBase64Decoder decoder;
  std::string out;
  decoder.Update(text, out);
  decoder.Final(out);
  return out;
}

// --- Quoted-printable and Q -------------------------------------------------------------------

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

// Decodes text, which ends in no blank, in one pass over a table into out, and gives how much
// of it was taken: all but an "=" that has fewer than two characters after it (and those).
size_t DecodeQuotedPrintableRun(std::string_view text, std::string& out) {
  // Writing in place: the text never grows when decoded.
  const size_t old = out.size();
  out.resize(old + text.size());
  char* o = out.data() + old;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char c = *p;
    if (c == '=') {
      if (end - p < 3) break;  // the rest waits for more of the line
      const int hi = kHex[static_cast<unsigned char>(p[1])];
      const int lo = kHex[static_cast<unsigned char>(p[2])];
      if ((hi | lo) >= 0) {
        *o++ = static_cast<char>(hi * 16 + lo);
        p += 3;
        continue;
      }
    }
    *o++ = c;  // an "=" without two hex digits is kept
    ++p;
  }
  out.resize(static_cast<size_t>(o - out.data()));
  return static_cast<size_t>(p - text.data());
}

}  // namespace

void TIdQuotedPrintableDecoder::Step(char c, std::string& out) {
  if (IsBlank(c)) {
    // An "=" with a hex digit cannot be an escape any more; a lone "=" may still end the line.
    if (escapeLength_ == 2) {
      out.append(escape_, 2);
      escapeLength_ = 0;
    }
    blanks_ += c;
    return;
  }
  if (!blanks_.empty()) {
    // Blanks inside the line are text, and so is an "=" before them.
    out.append(escape_, static_cast<size_t>(escapeLength_));
    escapeLength_ = 0;
    out += blanks_;
    blanks_.clear();
  }
  if (escapeLength_ == 0) {
    if (c == '=') {
      escape_[escapeLength_++] = c;
    } else {
      out += c;
    }
    return;
  }
  if (kHex[static_cast<unsigned char>(c)] >= 0) {
    if (escapeLength_ == 1) {
      escape_[escapeLength_++] = c;
      return;
    }
    out += static_cast<char>(kHex[static_cast<unsigned char>(escape_[1])] * 16 +
                             kHex[static_cast<unsigned char>(c)]);
    escapeLength_ = 0;
    return;
  }
  // No escape: the "=" (and its digit) are text, and c starts afresh.
  out.append(escape_, static_cast<size_t>(escapeLength_));
  escapeLength_ = 0;
  Step(c, out);
}

void TIdQuotedPrintableDecoder::Update(std::string_view text, std::string& out) {
  size_t i = 0;
  while (i < text.size() && Waiting()) Step(text[i++], out);
  text.remove_prefix(i);
  // The blanks at the end of the piece wait: only the rest of the line tells what they are.
  size_t body = text.size();
  while (body > 0 && IsBlank(text[body - 1])) --body;
  const size_t taken = DecodeQuotedPrintableRun(text.substr(0, body), out);
  for (const char c : text.substr(taken)) Step(c, out);
}

bool TIdQuotedPrintableDecoder::EndLine(std::string& out) {
  // Blanks at the end are dropped; a lone "=" there is a soft line break.
  const bool soft = escapeLength_ == 1;
  if (escapeLength_ == 2) out.append(escape_, 2);
  escapeLength_ = 0;
  blanks_.clear();
  return soft;
}

bool DecodeQuotedPrintableLine(std::string_view line, std::string& out) {
  while (!line.empty() && IsBlank(line.back())) line.remove_suffix(1);
  const bool soft = !line.empty() && line.back() == '=';
  if (soft) line.remove_suffix(1);
  // The whole line is here: an "=" too near its end for an escape is text.
  const size_t taken = DecodeQuotedPrintableRun(line, out);
  out.append(line.substr(taken));
  return soft;
}

std::string DecodeQEncoding(std::string_view text) {
  std::string out(text.size(), '\0');
  char* o = out.data();
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_') {
      *o++ = ' ';
      continue;
    }
    if (c == '=' && i + 2 < text.size()) {
      const int hi = kHex[static_cast<unsigned char>(text[i + 1])];
      const int lo = kHex[static_cast<unsigned char>(text[i + 2])];
      if ((hi | lo) >= 0) {
        *o++ = static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    *o++ = c;
  }
  out.resize(static_cast<size_t>(o - out.data()));
  return out;
}

// --- uuencode -------------------------------------------------------------------------------

void DecodeUULine(std::string_view line, std::string& out) {
  if (line.empty()) return;
  // Both " " and "`" stand for 0.
  auto value = [](char c) { return static_cast<unsigned>(c - 0x20) & 0x3F; };
  size_t count = value(line[0]);
  const size_t old = out.size();
  out.resize(old + count);
  char* o = out.data() + old;
  size_t i = 1;
  while (count > 0) {
    unsigned quad[4] = {0, 0, 0, 0};
    for (unsigned& q : quad) q = i < line.size() ? value(line[i++]) : 0;
    const unsigned bits = (quad[0] << 18) | (quad[1] << 12) | (quad[2] << 6) | quad[3];
    for (int k = 0; k < 3 && count > 0; ++k, --count) {
      *o++ = static_cast<char>((bits >> (16 - 8 * k)) & 0xFF);
    }
  }
}

// --- Encoded words ----------------------------------------------------------------------------

namespace {

// The bytes of an encoded word token.
std::string WordBytes(const TEncodedWordParts& word) {
  const std::string ascii = EightBitBytes(word.Payload);
  return word.Coding == u'B' || word.Coding == u'b' ? DecodeBase64(ascii) : DecodeQEncoding(ascii);
}

// The decoded text of a header, built token by token: the bytes of adjacent words in one
// charset wait together until something else comes.
class WordJoiner {
 public:
  void AddWord(const TEncodedWordParts& word) {
    if (!charset_.empty() && !SameText(charset_, word.Charset)) Flush();
    charset_ = word.Charset;
    bytes_ += WordBytes(word);
  }
  void AddText(StringView text) {
    Flush();
    result_.append(text);
  }
  String Finish() {
    Flush();
    return std::move(result_);
  }

 private:
  void Flush() {
    if (!bytes_.empty() || !charset_.empty()) result_ += DecodeCharset(bytes_, charset_);
    bytes_.clear();
    charset_ = {};
  }

  String result_;
  StringView charset_;  // a view into the text being decoded
  std::string bytes_;
};

}  // namespace

String DecodeHeaderWords(StringView text) {
  if (text.find(u"=?") == StringView::npos) return String(text);
  WordJoiner joiner;
  THeaderTokenizer tokens(text, THeaderGrammar::Unstructured);
  THeaderToken token;
  THeaderToken next;  // one token ahead
  StringView plain;   // the text since the last word, added in one piece
  bool more = tokens.Next(next);
  bool afterWord = false;
  while (more) {
    token = next;
    more = tokens.Next(next);
    if (token.Kind == THeaderTokenKind::EncodedWord) {
      if (!plain.empty()) joiner.AddText(plain);
      plain = {};
      joiner.AddWord(token.Word);
      afterWord = true;
      continue;
    }
    // Blanks between two encoded words are dropped.
    const bool between = afterWord && token.Kind == THeaderTokenKind::Blank && more &&
                         next.Kind == THeaderTokenKind::EncodedWord;
    if (!between) {
      plain = StringView(plain.empty() ? token.Text.data() : plain.data(),
                         plain.size() + token.Text.size());
    }
    afterWord = false;
  }
  if (!plain.empty()) joiner.AddText(plain);
  return joiner.Finish();
}

}  // namespace idimap
