// The header tokenizer under the address, parameter and encoded-word parsers: its tokens for
// well-formed and malformed text in each grammar, and what the parsers built on it give for
// malformed values.
#include "platform/mime/IdHeaderTokens.h"

#include <gtest/gtest.h>

#include "platform/mime/IdCoders.h"
#include "platform/mime/IdEMailAddress.h"
#include "platform/mime/IdHeaderList.h"

using namespace idimap;

namespace {

// The tokens of text, written "K[text]" one after the other with a space between; K is the
// kind (A atom, Q quoted string, C comment, L domain literal, S special, W encoded word,
// _ blank, T text) and "!" after it marks a token that runs to the end unclosed.
String Render(StringView text, THeaderGrammar grammar) {
  static const char16_t kinds[] = u"AQCLSW_T";
  String out;
  THeaderTokenizer tokens(text, grammar);
  THeaderToken token;
  while (tokens.Next(token)) {
    if (!out.empty()) out += u' ';
    out += kinds[static_cast<int>(token.Kind)];
    if (!token.Closed) out += u'!';
    out.append(u"[").append(token.Text).append(u"]");
  }
  return out;
}

struct TokenCase {
  THeaderGrammar grammar;
  const char16_t* text;
  const char16_t* tokens;
};

constexpr THeaderGrammar kAddress = THeaderGrammar::Address;
constexpr THeaderGrammar kMime = THeaderGrammar::Mime;
constexpr THeaderGrammar kPlain = THeaderGrammar::Unstructured;

const TokenCase kTokenCases[] = {
    // Empty input gives no token in any grammar.
    {kAddress, u"", u""},
    {kMime, u"", u""},
    {kPlain, u"", u""},
    // Addresses: atoms, specials, blanks and folding.
    {kAddress, u"John Doe <j@x.org>",
     u"A[John] _[ ] A[Doe] _[ ] S[<] A[j] S[@] A[x] S[.] A[org] S[>]"},
    {kAddress, u"a\r\n\tb", u"A[a] _[\r\n\t] A[b]"},
    {kAddress, u">>,;:", u"S[>] S[>] S[,] S[;] S[:]"},
    {kAddress, u"a\\b", u"A[a] S[\\] A[b]"},
    // Quoted strings keep their escapes; unbalanced ones run to the end.
    {kAddress, u"\"a \\\"b\\\" c\" x", u"Q[\"a \\\"b\\\" c\"] _[ ] A[x]"},
    {kAddress, u"\"unclosed, a@b", u"Q![\"unclosed, a@b]"},
    {kAddress, u"\"ends in \\", u"Q![\"ends in \\]"},
    {kAddress, u"\"escaped close\\\"", u"Q![\"escaped close\\\"]"},
    {kAddress, u"\"\"", u"Q[\"\"]"},
    // Comments nest and take escapes; an unclosed one runs to the end.
    {kAddress, u"(outer (inner) \\) end) x", u"C[(outer (inner) \\) end)] _[ ] A[x]"},
    {kAddress, u"(never (closed)", u"C![(never (closed)]"},
    {kAddress, u"(a\\", u"C![(a\\]"},
    {kAddress, u"a) b", u"A[a] S[)] _[ ] A[b]"},
    // Domain literals; an unclosed "[" is a special of its own.
    {kAddress, u"a@[1.2.3.4]", u"A[a] S[@] L[[1.2.3.4]]"},
    {kAddress, u"[a\\]b]", u"L[[a\\]b]]"},
    {kAddress, u"[open, a@b", u"S[[] A[open] S[,] _[ ] A[a] S[@] A[b]"},
    {kAddress, u"[a\\", u"S[[] A[a] S[\\]"},
    // Encoded words where an atom would start; broken ones are what their characters are.
    {kAddress, u"=?utf-8?q?Doe_J?= <j@x>", u"W[=?utf-8?q?Doe_J?=] _[ ] S[<] A[j] S[@] A[x] S[>]"},
    // In an address a "word" holding specials is none.
    {kAddress, u"=?utf-8?q?Doe,_J?=", u"A[=?utf-8?q?Doe] S[,] A[_J?=]"},
    {kAddress, u"=?utf-8?x?a?=", u"A[=?utf-8?x?a?=]"},
    {kAddress, u"=??q?a?=", u"A[=??q?a?=]"},
    {kAddress, u"=?utf-8?q?a b?=", u"A[=?utf-8?q?a] _[ ] A[b?=]"},
    {kAddress, u"=?utf-8?q?abc", u"A[=?utf-8?q?abc]"},
    {kAddress, u"=?utf-8?q", u"A[=?utf-8?q]"},
    {kAddress, u"=?", u"A[=?]"},
    {kAddress, u"a=?utf-8?q?b?=", u"A[a=?utf-8?q?b?=]"},
    {kAddress, u"=?utf-8?q?(x)?=", u"A[=?utf-8?q?] C[(x)] A[?=]"},
    // MIME values: tspecials, quoted strings only; parentheses and brackets are plain specials.
    {kMime, u"text/plain; charset=\"utf-8\"",
     u"A[text] S[/] A[plain] S[;] _[ ] A[charset] S[=] Q[\"utf-8\"]"},
    {kMime, u"name=report(1).pdf", u"A[name] S[=] A[report] S[(] A[1] S[)] A[.pdf]"},
    {kMime, u"a=\"x;y", u"A[a] S[=] Q![\"x;y]"},
    {kMime, u"a=\"x\\\"", u"A[a] S[=] Q![\"x\\\"]"},
    {kMime, u"[x]", u"S[[] A[x] S[]]"},
    {kMime, u"=?utf-8?q?a?=", u"S[=] S[?] A[utf-8] S[?] A[q] S[?] A[a] S[?] S[=]"},
    // Unstructured text: only blanks and encoded words stand out, anywhere.
    {kPlain, u"Re: (no \"quotes\") =?utf-8?q?a?= =?utf-8?q?b?=x",
     u"T[Re:] _[ ] T[(no] _[ ] T[\"quotes\")] _[ ] W[=?utf-8?q?a?=] _[ ] W[=?utf-8?q?b?=] T[x]"},
    {kPlain, u"a=?utf-8?q?b?=c", u"T[a] W[=?utf-8?q?b?=] T[c]"},
    {kPlain, u"=?utf-8?q?", u"T[=?utf-8?q?]"},
    {kPlain, u"=?utf-8?q?(x)?=", u"W[=?utf-8?q?(x)?=]"},
    {kPlain, u"=?utf-8?Q?a?=?=", u"W[=?utf-8?Q?a?=] T[?=]"},
    {kPlain, u"x=?bad?z?y?= =?", u"T[x=?bad?z?y?=] _[ ] T[=?]"},
    {kPlain, u" \t ", u"_[ \t ]"},
};

TEST(IdHeaderTokensTest, TokensOfEachGrammar) {
  for (const TokenCase& c : kTokenCases) {
    SCOPED_TRACE(ToUtf8(c.text));
    EXPECT_EQ(Render(c.text, c.grammar), c.tokens);
  }
}

TEST(IdHeaderTokensTest, InnerTextAndEscapes) {
  struct Case {
    const char16_t* token;
    const char16_t* inner;
    const char16_t* unescaped;
  } cases[] = {
      {u"\"a \\\"b\\\\\"", u"a \\\"b\\\\", u"a \"b\\"},
      {u"\"unclosed \\", u"unclosed \\", u"unclosed \\"},
      {u"(x (y) \\))", u"x (y) \\)", u"x (y) )"},
      {u"[1.2.3.4]", u"1.2.3.4", u"1.2.3.4"},
      {u"\"\"", u"", u""},
      {u"\"", u"", u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ToUtf8(c.token));
    THeaderTokenizer tokens(c.token, THeaderGrammar::Address);
    THeaderToken token;
    ASSERT_TRUE(tokens.Next(token));
    EXPECT_EQ(token.Inner(), c.inner);
    String unescaped = u"<";
    AppendUnescaped(token.Inner(), unescaped);
    EXPECT_EQ(unescaped, String(u"<") + c.unescaped);
  }
}

TEST(IdHeaderTokensTest, EncodedWordParts) {
  TEncodedWordParts parts;
  const StringView text = u"=?iso-8859-1*en?Q?a_b?c?= rest";
  ASSERT_EQ(MatchEncodedWord(text, &parts), 25u);
  EXPECT_EQ(parts.Charset, u"iso-8859-1*en");
  EXPECT_EQ(parts.Coding, u'Q');
  EXPECT_EQ(parts.Payload, u"a_b?c");
  for (const char16_t* broken :
       {u"", u"=", u"=?", u"=?a", u"=?a?", u"=?a?b", u"=?a?b?", u"=?a?b?x", u"=?a?b?x?",
        u"=??b?x?=", u"=?a?c?x?=", u"=?a b?q?x?=", u"=?a?q?\u00e9?=", u" =?a?q?x?="}) {
    SCOPED_TRACE(ToUtf8(broken));
    EXPECT_EQ(MatchEncodedWord(broken), 0u);
  }
  EXPECT_EQ(MatchEncodedWord(u"=?a?b?"
                             u"?="),
            8u);  // an empty payload is a word
}

// What the parsers built on the tokenizer give for malformed values.
TEST(IdHeaderTokensTest, AddressesOfMalformedValues) {
  struct Case {
    const char16_t* value;
    const char16_t* text;  // the list's Text
  } cases[] = {
      // Text after an angle address is dropped, a quoted string as much as an atom.
      {u"<a@b> \"x\"", u"a@b"},
      {u"<a@b> \"x\", c@d", u"a@b, c@d"},
      // An unclosed quoted string runs to the end: one bare address of all of it.
      {u"\"Doe, John <j@x>", u"Doe,John<j@x>"},
      // An unclosed comment takes the rest, so nothing has an address.
      {u"(unclosed a@b, c@d", u""},
      // A "word" holding specials is no encoded word in an address: the comma splits.
      {u"=?utf-8?q?Doe,_J?= <j@x>", u"=?utf-8?q?Doe, _J?= <j@x>"},
      {u"=?utf-8?q?Doe_J?= <j@x>", u"Doe J <j@x>"},
      // A ">" in a quoted string or a comma in a domain literal belongs to the address.
      {u"<\"a>b\"@c>", u"\"a>b\"@c"},
      {u"a@[1,2]", u"a@[1,2]"},
      {u"<a(b>c)@d>", u"a(b>c)@d"},
      // An unclosed quoted string in an angle address takes the rest of the value with it.
      {u"<\"a@b>, c@d", u"\"a@b>, c@d"},
      // An unclosed "[" is a plain character.
      {u"[x, a@b", u"[x, a@b"},
      // An unclosed angle address runs to the end.
      {u"Name <a@b, c@d", u"Name <a@b, c@d>"},
      {u"", u""},
      {u",;:<>", u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ToUtf8(c.value));
    TIdEmailAddressList list;
    list.AddAddresses(c.value);
    EXPECT_EQ(list.Text(), c.text);
  }
}

TEST(IdHeaderTokensTest, ParametersOfMalformedValues) {
  struct Case {
    const char16_t* value;
    const char16_t* name;
    const char16_t* param;
  } cases[] = {
      // An unclosed quoted string keeps its quote and takes every ";" after it.
      {u"text/plain; name=\"x;y; charset=a", u"name", u"\"x;y; charset=a"},
      {u"text/plain; name=\"x;y; charset=a", u"charset", u""},
      // A value between quotes is unquoted, whatever stands between them; a backslash before
      // the last quote is kept.
      {u"a; name=\"x\\\"", u"name", u"x\\"},
      {u"a; name=\"a\"b\"", u"name", u"a\"b"},
      {u"a; name=\"a\" \"b\"", u"name", u"a\" \"b"},
      // Parentheses in an unquoted value are kept.
      {u"a; name=report(1).pdf; charset=x", u"name", u"report(1).pdf"},
      {u"a; name=report(1.pdf; charset=x", u"charset", u"x"},
      // A parameter without a name or without "=" is skipped.
      {u"a; =x; b; c=1", u"b", u""},
      {u"a; =x; b; c=1", u"c", u"1"},
      {u"a;;; c = 2 ;", u"c", u"2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ToUtf8(c.value));
    EXPECT_EQ(HeaderParam(c.value, c.name), c.param);
  }
  EXPECT_EQ(HeaderMainValue(u"\"a;b\"; c=1"), u"\"a;b\"");
  EXPECT_EQ(HeaderMainValue(u""), u"");
}

TEST(IdHeaderTokensTest, EncodedWordsOfMalformedText) {
  struct Case {
    const char16_t* text;
    const char16_t* decoded;
  } cases[] = {
      {u"=?utf-8?q?a?= =?utf-8?x?b?=", u"a =?utf-8?x?b?="},
      {u"=?utf-8?q?a?=  ", u"a  "},
      {u"=?utf-8?q?a?==?utf-8?q?b?=", u"ab"},
      {u"=?utf-8?q?a?= \t =?utf-8?q?b?= c", u"ab c"},
      {u"=?utf-8?q?a b?=", u"=?utf-8?q?a b?="},
      {u"=?utf-8?q?a?=?=", u"a?="},
      {u"x =?", u"x =?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ToUtf8(c.text));
    EXPECT_EQ(DecodeHeaderWords(c.text), c.decoded);
  }
}

}  // namespace
