#include "Protocols/IdMUTF7.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

using namespace idimap;

namespace {

// An independent reader of the encoded form, strict about everything the encoder promises:
// only printable ASCII, "&-" for "&", runs of modified base64 closed by "-", zero padding bits
// of fewer than six, no empty run, and no run directly after another. Gives the UTF-16 text,
// or nothing when the form is broken.
std::optional<String> Decode(const String& encoded) {
  const std::u16string_view alphabet =
      u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";
  String out;
  bool afterRun = false;
  for (size_t i = 0; i < encoded.size(); ++i) {
    const char16_t c = encoded[i];
    if (c < 0x20 || c > 0x7E) {
      return std::nullopt;
    }
    if (c != u'&') {
      out.push_back(c);
      afterRun = false;
      continue;
    }
    if (i + 1 < encoded.size() && encoded[i + 1] == u'-') {
      out.push_back(u'&');
      ++i;
      afterRun = false;
      continue;
    }
    if (afterRun) {
      return std::nullopt;  // two runs side by side
    }
    uint32_t buffer = 0;
    int bits = 0;
    size_t units = 0;
    for (++i;; ++i) {
      if (i == encoded.size()) {
        return std::nullopt;  // run never closed
      }
      if (encoded[i] == u'-') {
        break;
      }
      const size_t value = alphabet.find(encoded[i]);
      if (value == std::u16string_view::npos) {
        return std::nullopt;
      }
      buffer = (buffer << 6) | static_cast<uint32_t>(value);
      bits += 6;
      if (bits >= 16) {
        bits -= 16;
        out.push_back(static_cast<char16_t>(buffer >> bits));
        buffer &= (1u << bits) - 1;
        ++units;
      }
    }
    if (units == 0 || bits >= 6 || buffer != 0) {
      return std::nullopt;
    }
    afterRun = true;
  }
  return out;
}

const TIdMUTF7 codec;

TEST(MUTF7, Examples) {
  struct Case {
    String name;
    const char16_t* want;
  };
  const Case cases[] = {
      {u"", u""},
      {u"INBOX", u"INBOX"},
      {u"&", u"&-"},
      {u"A&B", u"A&-B"},
      {u"&&", u"&-&-"},
      {u"Entw\u00FCrfe", u"Entw&APw-rfe"},
      {u"~peter/mail/\u53F0\u5317/\u65E5\u672C\u8A9E", u"~peter/mail/&U,BTFw-/&ZeVnLIqe-"},
      {u"\u00E9&", u"&AOk-&-"},  // the run closes before "&-"
      {u"a\tb", u"a&AAk-b"},     // control characters are encoded
      {String(u"a\0b", 3), u"a&AAA-b"},
      {u"\x7F", u"&AH8-"},
      {u" ~", u" ~"},
      {u"\U0001F600", u"&2D3eAA-"},  // both surrogates in one run
      {u"&AOk-", u"&-AOk-"},         // an encoded name is encoded again
      // Bits left over at the end of a run: 4 after one unit, 2 after two, none after three.
      {u"\u00E9", u"&AOk-"},
      {u"\u00E9\u00E9", u"&AOkA6Q-"},
      {u"\u00E9\u00E9\u00E9", u"&AOkA6QDp-"},
      {u"\u00E9\u00E9\u00E9\u00E9", u"&AOkA6QDpAOk-"},
      {u"\uFFFF\uFFFF\uFFFF", u"&,,,,,,,,-"},
      {u"\uFFFF", u"&,,8-"},
      {u"\uFFFF\uFFFF", u"&,,,,,w-"},
      {u"\u00E9x\u00E9", u"&AOk-x&AOk-"},  // a direct character ends a run
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.name));
    EXPECT_EQ(codec.Encode(c.name), c.want);
  }
}

// Every code unit on its own, and behind one and two other units so that it meets each of the
// three bit alignments a run goes through.
TEST(MUTF7, EveryCodeUnitAtEveryAlignment) {
  for (uint32_t u = 0; u <= 0xFFFF; ++u) {
    const char16_t c = static_cast<char16_t>(u);
    const String alone = codec.Encode(String(1, c));
    if (c >= 0x20 && c <= 0x7E && c != u'&') {
      ASSERT_EQ(alone, String(1, c)) << u;
    } else if (c == u'&') {
      ASSERT_EQ(alone, u"&-");
    } else {
      // 16 bits: two full characters and one with 4 bits of padding.
      ASSERT_EQ(alone.size(), 5u) << u;
      ASSERT_EQ(Decode(alone), String(1, c)) << u;
    }
    for (const String& prefix : {String(u"\u00E9"), String(u"\u00E9\u4E2D")}) {
      const String name = prefix + c;
      ASSERT_EQ(Decode(codec.Encode(name)), name) << u;
    }
  }
}

TEST(MUTF7, RandomNamesRoundTrip) {
  std::mt19937 random(20240611);
  // Mostly the interesting classes: direct, "&", controls, Latin-1, BMP, surrogates.
  const auto unit = [&random]() -> char16_t {
    switch (random() % 6) {
      case 0:
        return static_cast<char16_t>(0x20 + random() % 0x5F);
      case 1:
        return u'&';
      case 2:
        return static_cast<char16_t>(random() % 0x20);
      case 3:
        return static_cast<char16_t>(0x7F + random() % 0x81);
      case 4:
        return static_cast<char16_t>(0xD800 + random() % 0x800);
      default:
        return static_cast<char16_t>(random() % 0x10000);
    }
  };
  for (int n = 0; n < 20000; ++n) {
    String name(random() % 24, u'\0');
    for (char16_t& c : name) {
      c = unit();
    }
    const String encoded = codec.Encode(name);
    ASSERT_EQ(Decode(encoded), name) << testing::PrintToString(name);
    String back;
    ASSERT_TRUE(codec.Decode(encoded, back)) << testing::PrintToString(name);
    ASSERT_EQ(back, name);
  }
}

// The codec's own decoder takes what servers send and refuses what is not modified UTF-7,
// leaving the name as it was.
TEST(MUTF7, DecodeRefusesBrokenForms) {
  const std::pair<const char16_t*, const char16_t*> good[] = {
      {u"INBOX", u"INBOX"},           {u"&-", u"&"},
      {u"&AOQ-rger", u"\u00e4rger"},  {u"Sent &- Drafts", u"Sent & Drafts"},
      {u"&,,,,,w-", u"\uFFFF\uFFFF"}, {u"", u""},
  };
  for (const auto& [encoded, name] : good) {
    String out;
    EXPECT_TRUE(codec.Decode(encoded, out)) << testing::PrintToString(String(encoded));
    EXPECT_EQ(out, String(name));
  }
  for (const char16_t* broken : {u"&", u"&AOQ", u"a&A-", u"&AOl-", u"&A*Q-", u"&AOQAOQA-"}) {
    String out = u"kept";
    EXPECT_FALSE(codec.Decode(broken, out)) << testing::PrintToString(String(broken));
    EXPECT_EQ(out, u"kept");
  }
}

}  // namespace
