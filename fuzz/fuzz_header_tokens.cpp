// The header tokenizer in its three grammars, and the parsers built on it. The tokens must cover
// the text in order without gap or overlap (joined they give the text back), each must be what
// its kind says, and the parsers must neither crash nor read outside the text.
#include "platform/mime/IdHeaderTokens.h"

#include "FuzzInput.h"
#include "platform/mime/IdCoders.h"
#include "platform/mime/IdEMailAddress.h"
#include "platform/mime/IdHeaderList.h"

using namespace idimap;

namespace {

// True for empty text as well; CheckToken rejects an empty token before it gets here.
bool AllBlank(StringView text) {
  for (const char16_t c : text) {
    if (c != u' ' && c != u'\t' && c != u'\r' && c != u'\n') return false;
  }
  return true;
}

// Tests one token on its own, without its place in the text; CheckTokens tests that. The grammar
// matters because some kinds may appear only in certain grammars.
void CheckToken(const THeaderToken& token, THeaderGrammar grammar) {
  const StringView t = token.Text;
  FUZZ_CHECK(!t.empty());
  // Only a quoted string or a comment may lack its closing character; a token of another kind must
  // report Closed.
  FUZZ_CHECK(token.Closed || token.Kind == THeaderTokenKind::QuotedString ||
             token.Kind == THeaderTokenKind::Comment);
  const StringView inner = token.Inner();
  // Compares addresses, not characters: Inner() must be a view into the token itself, so equal
  // text stored elsewhere would fail.
  FUZZ_CHECK(inner.data() >= t.data() && inner.data() + inner.size() <= t.data() + t.size());
  switch (token.Kind) {
    case THeaderTokenKind::Blank:
      FUZZ_CHECK(AllBlank(t));
      break;
    case THeaderTokenKind::Special:
      FUZZ_CHECK(t.size() == 1 && grammar != THeaderGrammar::Unstructured);
      break;
    case THeaderTokenKind::QuotedString:
      // The size test matters for a lone quote, which is both first and last character: without
      // it, that one character would pass as a closed string.
      FUZZ_CHECK(t[0] == u'"' && (!token.Closed || (t.size() >= 2 && t.back() == u'"')));
      break;
    case THeaderTokenKind::Comment:
      FUZZ_CHECK(t[0] == u'(' && grammar == THeaderGrammar::Address);
      FUZZ_CHECK(!token.Closed || (t.size() >= 2 && t.back() == u')'));
      break;
    case THeaderTokenKind::DomainLiteral:
      FUZZ_CHECK(t[0] == u'[' && t.size() >= 2 && t.back() == u']');
      FUZZ_CHECK(grammar == THeaderGrammar::Address);
      break;
    case THeaderTokenKind::EncodedWord: {
      TEncodedWordParts parts;
      // Matching the token's text again must consume all of it and, below, yield the same parts
      // the tokenizer stored.
      FUZZ_CHECK(MatchEncodedWord(t, &parts) == t.size() && grammar != THeaderGrammar::Mime);
      FUZZ_CHECK(parts.Charset == token.Word.Charset && parts.Payload == token.Word.Payload &&
                 parts.Coding == token.Word.Coding && !parts.Charset.empty());
      break;
    }
    case THeaderTokenKind::Atom:
      FUZZ_CHECK(grammar != THeaderGrammar::Unstructured);
      // An atom must also be free of blanks, so it shares the check for Text.
      [[fallthrough]];
    case THeaderTokenKind::Text:
      FUZZ_CHECK(t.find_first_of(u" \t\r\n") == StringView::npos);
      break;
  }
}

void CheckTokens(StringView text, THeaderGrammar grammar) {
  THeaderTokenizer tokens(text, grammar);
  THeaderToken token;
  String joined;
  size_t at = 0;
  while (tokens.Next(token)) {
    FUZZ_CHECK(token.Text.data() == text.data() + at);  // in order, no gap, no overlap
    CheckToken(token, grammar);
    // An unclosed token runs to the end.
    FUZZ_CHECK(token.Closed || at + token.Text.size() == text.size());
    // Until here at is the token's start, which the checks above rely on; now it becomes its end.
    // A token of 3 units at 4 moves it to 7, which Position() must match.
    at += token.Text.size();
    FUZZ_CHECK(tokens.Position() == at && at <= text.size());
    joined += token.Text;
  }
  // The loop must not have stopped early, and a further call at the end must still return false.
  FUZZ_CHECK(at == text.size() && !tokens.Next(token));
  FUZZ_CHECK(joined == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const String text = DecodeBytes(fuzz::Bytes(data, size), TIdTextEncoding::EightBit);
  for (const THeaderGrammar grammar :
       {THeaderGrammar::Unstructured, THeaderGrammar::Address, THeaderGrammar::Mime}) {
    CheckTokens(text, grammar);
  }
  // The tokenizer checks stay outside the try, so an exception there ends the run as a crash; the
  // parsers may reject input by throwing Exception.
  try {
    TIdEmailAddressList list;
    list.AddAddresses(text);
    for (const auto& item : list) FUZZ_CHECK(!item.Address.empty());
    const String decoded = DecodeHeaderWords(text);
    // Without "=?" there can be no encoded word, so decoding must return the text unchanged.
    FUZZ_CHECK(text.find(u"=?") != StringView::npos || decoded == text);
    FUZZ_CHECK(fuzz::IsTrimmed(HeaderMainValue(text)));
    for (const char16_t* name : {u"charset", u"name", u"filename", u"boundary"}) {
      String removed;
      // The removed value must be the one a lookup finds in the original text. The lookup in rest
      // must then come back empty, so with "name=x; name=y" a surviving y would fail.
      const String rest = RemoveHeaderParam(text, name, removed);
      FUZZ_CHECK(removed == HeaderParam(text, name));
      FUZZ_CHECK(HeaderParam(rest, name).empty());
    }
    // The result is ignored; the call only has to return or throw Exception.
    ParseMailDate(text);
  } catch (const Exception&) {
  }
  return 0;
}
