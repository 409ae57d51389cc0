// The header fields' fetch: From, Subject and Date of messages by UID, peeked so that nothing is
// marked seen, and the parser of its FETCH lines.
#include <algorithm>

#include "IdIMAP4.h"
#include "IdIMAP4HeaderFieldsParser.h"
#include "IdIMAP4HeaderFieldsWords.h"
#include "IdIMAP4Parsers.h"
#include "IdIMAP4Words.h"

namespace idimap {

namespace {

// One item or value of a FETCH line's list.
enum TItemKind : uint8_t { ikAtom, ikQuoted, ikList, ikLiteral, ikNil };

struct TItem {
  TItemKind Kind = ikAtom;
  String Text;         // an atom or list as sent, a quoted string's value
  size_t Literal = 0;  // ikLiteral: which literal of the line
};

// The line with each literal's text (and the CR LF before it) cut out, and where each stood.
String Skeleton(const TIdIMAP4ResponseLine& line, std::vector<size_t>& cuts) {
  String skeleton;
  size_t from = 0;
  for (const TIdIMAP4LiteralSpan& span : line.Literals) {
    const size_t before = span.Start >= 2 ? span.Start - 2 : span.Start;
    skeleton.append(line.Text, from, before - std::min(before, from));
    cuts.push_back(skeleton.size());
    from = span.Start + span.Length;
  }
  if (from < line.Text.size()) skeleton.append(line.Text, from);
  return skeleton;
}

// The end of a bracketed, parenthesised or quoted run that starts at at (its closing character
// included), or the text's end when it never closes.
size_t RunEnd(StringView text, size_t at) {
  const char16_t open = text[at];
  const char16_t close = open == u'[' ? u']' : open == u'(' ? u')' : u'"';
  int depth = 0;
  for (size_t i = at; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (open != u'"' && c == u'"') {
      i = RunEnd(text, i) - 1;
    } else if (open == u'"' && c == u'\\') {
      ++i;
    } else if (c == close && (open == u'"' ? i > at : --depth == 0)) {
      return i + 1;
    } else if (c == open && open != u'"') {
      ++depth;
    }
  }
  return text.size();
}

String Unquoted(StringView quoted) {
  String value;
  for (size_t i = 1; i < quoted.size(); ++i) {
    if (quoted[i] == u'\\' && i + 1 < quoted.size()) {
      value += quoted[++i];
    } else if (quoted[i] != u'"' || i + 1 < quoted.size()) {
      value += quoted[i];
    }
  }
  return value;
}

// An atom: up to a blank or a parenthesis, with the brackets of a section (which may hold
// blanks and lists) inside it.
size_t AtomEnd(StringView text, size_t at) {
  size_t i = at;
  while (i < text.size() && text[i] != u' ' && text[i] != u'(' && text[i] != u')') {
    i = text[i] == u'[' ? RunEnd(text, i) : i + 1;
  }
  return i;
}

// The items of a FETCH line's list (what follows its "("); base is where list starts in the
// skeleton, so that a "{n}" ending where a literal was cut out is known as that literal.
std::vector<TItem> SplitItems(StringView list, size_t base, const std::vector<size_t>& cuts) {
  std::vector<TItem> items;
  size_t i = 0;
  while (i < list.size()) {
    const char16_t c = list[i];
    if (c == u' ' || c == u')') {
      ++i;
      continue;
    }
    const size_t end = c == u'(' || c == u'"' ? RunEnd(list, i) : AtomEnd(list, i);
    const StringView text = list.substr(i, std::max(end, i + 1) - i);
    TItem item;
    const auto cut = std::find(cuts.begin(), cuts.end(), base + end);
    if (c == u'{' && cut != cuts.end()) {
      item.Kind = ikLiteral;
      item.Literal = static_cast<size_t>(cut - cuts.begin());
    } else if (c == u'"') {
      item.Kind = ikQuoted;
      item.Text = Unquoted(text);
    } else if (c == u'(') {
      item.Kind = ikList;
      item.Text = String(text.substr(1, text.size() >= 2 ? text.size() - 2 : 0));
    } else {
      item.Kind = SameText(text, u"NIL") ? ikNil : ikAtom;
      item.Text = String(text);
    }
    items.push_back(std::move(item));
    i = std::max(end, i + 1);
  }
  return items;
}

// An item name with its blanks collapsed and in capitals, for comparing section names.
String NormalName(StringView name) {
  String normal;
  for (char16_t c : name) {
    if (c == u' ' && (normal.empty() || normal.back() == u' ' || normal.back() == u'(')) continue;
    if (c == u')' && !normal.empty() && normal.back() == u' ') normal.pop_back();
    normal += c;
  }
  return UpperCase(normal);
}

// A UID: a run of decimal digits from 1 to 2^32-1; 0 for anything else.
uint32_t UIDValue(StringView word) {
  if (word.empty() || word.size() > 10) return 0;
  uint64_t value = 0;
  for (char16_t c : word) {
    if (c < u'0' || c > u'9') return 0;
    value = value * 10 + static_cast<uint64_t>(c - u'0');
  }
  return value <= 0xFFFFFFFFu ? static_cast<uint32_t>(value) : 0;
}

void TakeHeaderItem(const TIdIMAP4ResponseLine& line, const TItem& value,
                    TIdIMAP4HeaderFieldsLine& parsed) {
  parsed.HasItem = true;
  if (value.Kind == ikQuoted) parsed.Fields.Header = value.Text;
  if (value.Kind != ikLiteral || value.Literal >= line.Literals.size()) return;
  const TIdIMAP4LiteralSpan& span = line.Literals[value.Literal];
  if (span.Kept) parsed.Fields.Header = line.Text.substr(span.Start, span.Length);
}

void TakeItem(const TIdIMAP4ResponseLine& line, const TItem& name, const TItem& value,
              TIdIMAP4HeaderFieldsLine& parsed) {
  if (name.Kind != ikAtom) return;
  if (SameText(name.Text, u"UID") && !parsed.HasUID && value.Kind == ikAtom) {
    parsed.Fields.UID = UIDValue(value.Text);
    parsed.HasUID = parsed.Fields.UID != 0;
  } else if (SameText(name.Text, u"FLAGS") && value.Kind == ikList) {
    parsed.Fields.Flags = ParseFlagList(value.Text);
    parsed.Fields.HasFlags = true;
  } else if (!parsed.HasItem && NormalName(name.Text) == HeaderFieldsAnswerItem &&
             value.Kind != ikAtom && value.Kind != ikList) {
    TakeHeaderItem(line, value, parsed);
  }
}

}  // namespace

bool ParseHeaderFieldsLine(const TIdIMAP4ResponseLine& line, TIdIMAP4HeaderFieldsLine& parsed) {
  parsed = TIdIMAP4HeaderFieldsLine();
  if (line.Kind != lkUntagged || line.Number < 0 || line.KeyWord != CommandWords[cmdFETCH]) {
    return false;
  }
  parsed.Fields.Number = line.Number;
  std::vector<size_t> cuts;
  const String skeleton = Skeleton(line, cuts);
  const size_t open = skeleton.find(u'(');
  if (open == String::npos) return true;
  const StringView list = StringView(skeleton).substr(open + 1);
  const std::vector<TItem> items = SplitItems(list, open + 1, cuts);
  for (size_t i = 0; i + 1 < items.size(); i += 2) TakeItem(line, items[i], items[i + 1], parsed);
  return true;
}

bool TIdIMAP4::FetchHeaderFields(uint32_t firstUID, uint32_t lastUID,
                                 std::vector<TIdIMAP4HeaderFields>& messages) {
  firstUID = std::max<uint32_t>(firstUID, 1);
  if (lastUID != 0 && lastUID < firstUID) {
    RequireState(ssSelected);
    messages.clear();
    return true;
  }
  const String set =
      IntToStr(firstUID) + u":" + (lastUID == 0 ? String(HighestUIDWord) : IntToStr(lastUID));
  return FetchHeaderFieldsOf(
      set, [&](uint32_t uid) { return uid >= firstUID && (lastUID == 0 || uid <= lastUID); },
      messages);
}

bool TIdIMAP4::FetchHeaderFields(const std::vector<uint32_t>& uids,
                                 std::vector<TIdIMAP4HeaderFields>& messages) {
  String set;
  for (uint32_t uid : uids) {
    if (uid == 0) continue;
    if (!set.empty()) set += u",";
    set += IntToStr(uid);
  }
  if (set.empty()) {
    RequireState(ssSelected);
    messages.clear();
    return true;
  }
  return FetchHeaderFieldsOf(
      set, [&](uint32_t uid) { return std::find(uids.begin(), uids.end(), uid) != uids.end(); },
      messages);
}

bool TIdIMAP4::FetchHeaderFieldsOf(const String& set, const std::function<bool(uint32_t)>& asked,
                                   std::vector<TIdIMAP4HeaderFields>& messages) {
  return WithSecretsMasked([&] {
    RequireState(ssSelected);
    RequireIOHandler();
    messages.clear();
    const String tag = NextCommandTag();
    DiscardPendingInput();
    WriteCommandPiece(tag + u" " + CommandWords[cmdUID] + u" " + CommandWords[cmdFETCH] + u" " +
                      set + u" " + HeaderFieldsFetchItems);
    const TStringList endWords{CommandWords[cmdFETCH]};
    for (;;) {
      const String code = CollectResponse(tag, endWords, true);
      if (code != StatusWords[stOK] || LastReply().Text().Empty()) {
        return code == StatusWords[stOK];
      }
      const TIdIMAP4ResponseLine line = FinishResponseLine(u"* " + LastReply().Text()[0]);
      TIdIMAP4HeaderFieldsLine parsed;
      const bool answer =
          ParseHeaderFieldsLine(line, parsed) && parsed.HasItem && parsed.HasUID &&
          asked(parsed.Fields.UID) &&
          std::none_of(messages.begin(), messages.end(),
                       [&](const TIdIMAP4HeaderFields& m) { return m.UID == parsed.Fields.UID; });
      if (!answer) {
        // A line not asked for (another message's flags, a UID not asked, a second answer for
        // one message) is an update, as in every other fetch.
        HandUpdate(line, false);
        KeepInResponse(line.HeadLength);
        continue;
      }
      KeepInResponse(line.OwnLength + parsed.Fields.Header.size());
      messages.push_back(std::move(parsed.Fields));
    }
  });
}

}  // namespace idimap
