// A strict JSON reader for tests (RFC 8259): one value, nothing after it but blanks. Strings must
// be valid UTF-8 without raw control characters; \u escapes (surrogate pairs too) become UTF-8.
// Numbers are kept as their text and, when whole, as an integer.
//
//   const idtest::Json value = idtest::Json::Parse(R"({"a": [1, "x"]})");
//   value["a"][1].AsString() == "x"
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace idtest {

// One class stands for all JSON types: type_ says which of the storage fields is meaningful, and
// the typed accessors go through Expect, which throws on another type. Parse drives a Reader, a
// recursive descent parser whose Value calls itself for array items and object members. The Reader
// keeps a single position that moves forward through the text, and Fail reports it.
class Json {
 public:
  enum class Type { Null, Bool, Number, String, Array, Object };

  // Raises std::runtime_error with the offset for anything that is not exactly one JSON value.
  static Json Parse(std::string_view text) {
    Reader reader{text};
    Json value = reader.Value();
    reader.Blanks();
    if (reader.pos != text.size()) reader.Fail("text after the value");
    return value;
  }

  Type type() const { return type_; }
  bool IsNull() const { return type_ == Type::Null; }
  bool AsBool() const { return Expect(Type::Bool).bool_; }
  // The number, which must be whole.
  int64_t AsInt() const {
    if (!Expect(Type::Number).integer_) throw std::runtime_error("not a whole number");
    return *integer_;
  }
  const std::string& AsString() const { return Expect(Type::String).text_; }
  const std::vector<Json>& AsArray() const { return Expect(Type::Array).items_; }
  // The members in the order they came.
  const std::vector<std::pair<std::string, Json>>& AsObject() const {
    return Expect(Type::Object).members_;
  }
  // Searches the members in order and gives null when the key is absent; a value that is not an
  // object throws. The pointer refers into this value, so it must not outlive it.
  const Json* Find(const std::string& key) const {
    for (const auto& member : AsObject()) {
      if (member.first == key) return &member.second;
    }
    return nullptr;
  }
  bool Has(const std::string& key) const { return Find(key) != nullptr; }
  // The member, which must exist.
  const Json& operator[](const std::string& key) const {
    const Json* found = Find(key);
    if (found == nullptr) throw std::runtime_error("no member \"" + key + "\"");
    return *found;
  }
  // Checked access: an index past the end throws std::out_of_range.
  const Json& operator[](size_t index) const { return AsArray().at(index); }

 private:
  const Json& Expect(Type type) const {
    if (type_ != type) throw std::runtime_error("JSON value of another type");
    return *this;
  }

  struct Reader {
    std::string_view text;
    size_t pos = 0;

    [[noreturn]] void Fail(const std::string& what) const {
      throw std::runtime_error("JSON: " + what + " at offset " + std::to_string(pos));
    }
    void Blanks() {
      while (pos < text.size() &&
             (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r')) {
        ++pos;
      }
    }
    // Skips blanks first, and they stay skipped even when the character does not match and the
    // result is false.
    bool Take(char c) {
      Blanks();
      if (pos < text.size() && text[pos] == c) {
        ++pos;
        return true;
      }
      return false;
    }
    void Need(char c) {
      if (!Take(c)) Fail(std::string("'") + c + "' expected");
    }
    // Matches at the current position without skipping blanks, and leaves pos alone on a mismatch.
    // What follows the word is not looked at: in "truex" the x is left for the caller, where Parse
    // rejects it as text after the value.
    bool Word(std::string_view word) {
      if (text.substr(pos, word.size()) != word) return false;
      pos += word.size();
      return true;
    }

    Json Value() {
      Blanks();
      if (pos >= text.size()) Fail("value expected");
      Json value;
      const char c = text[pos];
      if (c == '{') {
        value.type_ = Type::Object;
        ++pos;
        // The empty object is dealt with before the loop, so each comma must be followed by a
        // member: {"a":1,} fails at the closing brace.
        if (Take('}')) return value;
        do {
          Blanks();
          if (pos >= text.size() || text[pos] != '"') Fail("member name expected");
          std::string key = String();
          Need(':');
          // A repeated name is refused, so Find has at most one member to choose from.
          if (value.Find(key) != nullptr) Fail("member twice");
          Json member = Value();
          value.members_.emplace_back(std::move(key), std::move(member));
        } while (Take(','));
        Need('}');
      } else if (c == '[') {
        value.type_ = Type::Array;
        ++pos;
        // As with objects, only an empty array may close here; in [1,] the bracket after the comma
        // is read as a value and fails.
        if (Take(']')) return value;
        do {
          value.items_.push_back(Value());
        } while (Take(','));
        Need(']');
      } else if (c == '"') {
        value.type_ = Type::String;
        value.text_ = String();
      } else if (Word("true") || Word("false")) {
        value.type_ = Type::Bool;
        // c was read before Word moved pos, so it still holds the first letter of the word.
        value.bool_ = c == 't';
      } else if (Word("null")) {
        value.type_ = Type::Null;
      } else {
        // Whatever starts no other value is tried as a number, so a stray letter is reported as
        // "digit expected".
        Number(value);
      }
      return value;
    }

    void Number(Json& value) {
      const size_t start = pos;
      bool whole = true;
      if (pos < text.size() && text[pos] == '-') ++pos;
      const auto digits = [&] {
        const size_t from = pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
        if (pos == from) Fail("digit expected");
      };
      // A leading zero stands alone: 012 stops after the 0, and the 1 is left for the caller to
      // reject.
      if (pos < text.size() && text[pos] == '0') {
        ++pos;
      } else {
        digits();
      }
      if (pos < text.size() && text[pos] == '.') {
        ++pos;
        digits();
        whole = false;
      }
      if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
        ++pos;
        if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
        digits();
        whole = false;
      }
      value.type_ = Type::Number;
      value.text_ = std::string(text.substr(start, pos - start));
      // A fraction or an exponent leaves integer_ empty even when the value is whole: 1.0 and 1e2
      // keep only their text, and AsInt throws for them.
      if (whole) value.integer_ = std::stoll(value.text_);
    }

    // Reads exactly four digits, the highest first, shifting by four bits for each: 00e9 gives 0,
    // 0, 0xE and then 0xE9.
    unsigned Hex4() {
      if (pos + 4 > text.size()) Fail("four hex digits expected");
      unsigned v = 0;
      for (int i = 0; i < 4; ++i) {
        const char h = text[pos++];
        v <<= 4;
        if (h >= '0' && h <= '9') {
          v |= static_cast<unsigned>(h - '0');
        } else if (h >= 'a' && h <= 'f') {
          v |= static_cast<unsigned>(h - 'a' + 10);
        } else if (h >= 'A' && h <= 'F') {
          v |= static_cast<unsigned>(h - 'A' + 10);
        } else {
          Fail("hex digit expected");
        }
      }
      return v;
    }

    // Picks the shortest form for the code point; U+20AC takes the three-byte branch and becomes
    // E2 82 AC. The caller has already ruled out surrogates, and a combined pair is at most
    // 0x10FFFF, so four bytes are enough.
    static void AppendUtf8(std::string& out, unsigned cp) {
      if (cp < 0x80) {
        out += static_cast<char>(cp);
      } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
      }
    }

    // A UTF-8 sequence copied whole, or a failure (overlong forms, surrogates, > U+10FFFF).
    void Utf8(std::string& out) {
      // Past the end this gives 0, which lies outside all the ranges checked below, so a sequence
      // cut off by the end of the text fails without a bounds check of its own.
      const auto byte = [&](size_t i) {
        return pos + i < text.size() ? static_cast<unsigned char>(text[pos + i]) : 0u;
      };
      const unsigned first = byte(0);
      size_t length = 0;
      // The range allowed for the second byte, narrowed below for certain first bytes; later bytes
      // may be anything from 0x80 to 0xBF.
      unsigned low = 0x80, high = 0xBF;
      if (first >= 0xC2 && first <= 0xDF) {
        length = 2;
      } else if (first >= 0xE0 && first <= 0xEF) {
        length = 3;
        // After E0 a second byte below A0 would encode less than U+0800, an overlong form; after
        // ED one above 9F would encode a surrogate.
        low = first == 0xE0 ? 0xA0 : 0x80;
        high = first == 0xED ? 0x9F : 0xBF;
      } else if (first >= 0xF0 && first <= 0xF4) {
        length = 4;
        // After F0 a second byte below 90 would be overlong, and after F4 one above 8F would pass
        // U+10FFFF.
        low = first == 0xF0 ? 0x90 : 0x80;
        high = first == 0xF4 ? 0x8F : 0xBF;
      } else {
        Fail("invalid UTF-8");
      }
      if (byte(1) < low || byte(1) > high) Fail("invalid UTF-8");
      for (size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) Fail("invalid UTF-8");
      }
      out += text.substr(pos, length);
      pos += length;
    }

    // Must be called with pos on the opening quote, which is skipped unchecked; returns with pos
    // just after the closing one.
    std::string String() {
      ++pos;  // the opening quote
      std::string out;
      for (;;) {
        if (pos >= text.size()) Fail("unterminated string");
        const unsigned char c = static_cast<unsigned char>(text[pos]);
        if (c == '"') {
          ++pos;
          return out;
        }
        if (c < 0x20) Fail("raw control character in a string");
        // pos must still be on the first byte here, since Utf8 reads the sequence from pos and
        // moves past it itself.
        if (c >= 0x80) {
          Utf8(out);
          continue;
        }
        ++pos;
        if (c != '\\') {
          out += static_cast<char>(c);
          continue;
        }
        if (pos >= text.size()) Fail("unterminated escape");
        const char e = text[pos++];
        switch (e) {
          case '"':
          case '\\':
          case '/':
            out += e;
            break;
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          case 'u': {
            unsigned cp = Hex4();
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (!Word("\\u")) Fail("low surrogate expected");
              const unsigned low = Hex4();
              if (low < 0xDC00 || low > 0xDFFF) Fail("low surrogate expected");
              // Each half gives ten bits: D83D and DE00 make 0x10000 + (0x3D << 10) + 0x200 =
              // 0x1F600.
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
              Fail("lone low surrogate");
            }
            AppendUtf8(out, cp);
            break;
          }
          default:
            Fail("unknown escape");
        }
      }
    }
  };

  Type type_ = Type::Null;
  bool bool_ = false;
  // Set only for numbers written without fraction or exponent.
  std::optional<int64_t> integer_;
  // The decoded content of a string, or a number exactly as it was written.
  std::string text_;
  std::vector<Json> items_;
  std::vector<std::pair<std::string, Json>> members_;
};

}  // namespace idtest
