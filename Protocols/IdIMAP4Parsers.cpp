#include "IdIMAP4Parsers.h"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <vector>

#include "IdIMAP4LiveWords.h"
#include "IdIMAP4Words.h"
#include "IdReplyIMAP4.h"

namespace idimap {

namespace {

constexpr size_t npos = StringView::npos;
// The largest number of the protocol (RFC 3501's number: 32 bits).
constexpr int64_t kMaxProtocolNumber = 0xFFFFFFFF;
constexpr auto kMaxSearchValue = static_cast<uint64_t>(kMaxProtocolNumber);

// The status codes of a SELECT response, tested in this order.
constexpr StringView kExists = u" EXISTS";
constexpr StringView kRecent = u" RECENT";
constexpr StringView kUIDValidity = u"[UIDVALIDITY ";
constexpr StringView kUIDNext = u"[UIDNEXT ";
constexpr StringView kPermanentFlags = u"[PERMANENTFLAGS ";
constexpr StringView kFlags = u"FLAGS ";
constexpr StringView kUnseen = u"[UNSEEN ";
constexpr StringView kReadAccess = u"[READ-";
constexpr StringView kAlert = u"[ALERT]";

// The text without leading and trailing code units of 32 or below, as a view.
StringView TrimView(StringView text) {
  while (!text.empty() && text.front() <= 32) {
    text.remove_prefix(1);
  }
  while (!text.empty() && text.back() <= 32) {
    text.remove_suffix(1);
  }
  return text;
}

// The text from `from` up to the next "]", trimmed; empty when no "]" follows.
String BracketText(StringView line, size_t from) {
  const size_t close = line.find(u']', from);
  if (close == npos) {
    return {};
  }
  return Trim(line.substr(from, close - from));
}

// The text inside the first "(...)" at or after `from`. Without a "(" the list is taken to run
// from the start of the line; without a ")" it is empty.
StringView ListText(StringView line, size_t from) {
  const size_t open = line.find(u'(', from);
  const size_t start = open == npos ? 0 : open + 1;
  const size_t close = line.find(u')', start);
  if (close == npos) {
    return {};
  }
  return line.substr(start, close - start);
}

void ParseStatusLine(TIdMailBox& mailbox, StringView line,
                     const std::function<void(const String&)>& fireAlert) {
  size_t p;
  if ((p = line.find(kExists)) != npos) {
    mailbox.TotalMessageCount = StrToInt(line.substr(0, p));
  } else if ((p = line.find(kRecent)) != npos) {
    mailbox.RecentMessageCount = StrToInt(line.substr(0, p));
  } else if ((p = line.find(kUIDValidity)) != npos) {
    mailbox.UIDValidity = BracketText(line, p + kUIDValidity.size());
  } else if ((p = line.find(kUIDNext)) != npos) {
    mailbox.UIDNext = BracketText(line, p + kUIDNext.size());
  } else if ((p = line.find(kPermanentFlags)) != npos) {
    mailbox.PermanentFlags = ParseFlagList(ListText(line, p + kPermanentFlags.size()));
  } else if ((p = line.find(kFlags)) != npos) {
    mailbox.Flags = ParseFlagList(ListText(line, p + kFlags.size()));
  } else if ((p = line.find(kUnseen)) != npos) {
    mailbox.FirstUnseenMessage = StrToInt(BracketText(line, p + kUnseen.size()));
  } else if ((p = line.find(kReadAccess)) != npos) {
    mailbox.AccessMode =
        SameText(BracketText(line, p + kReadAccess.size()), u"WRITE") ? amReadWrite : amReadOnly;
  } else if ((p = line.find(kAlert)) != npos) {
    const String text = Trim(line.substr(p + kAlert.size()));
    if (!text.empty() && fireAlert) {
      fireAlert(text);
    }
  }
}

bool IsCommandWord(StringView word) {
  return std::any_of(CommandWords.begin(), CommandWords.end(),
                     [word](const char16_t* command) { return word == command; });
}

bool ContainsExactly(const TStringList& list, StringView word) {
  return std::any_of(list.begin(), list.end(), [word](const String& s) { return s == word; });
}

// Finds the first item equal to name (without regard to case). When a value follows it, hands
// the value to take and removes both items. Gives whether the item was there at all.
template <typename Take>
bool TakeItemValue(std::vector<String>& items, StringView name, Take take) {
  const auto it = std::find_if(items.begin(), items.end(),
                               [name](const String& item) { return SameText(item, name); });
  if (it == items.end()) {
    return false;
  }
  if (it + 1 != items.end()) {
    take(*(it + 1));
    items.erase(it, it + 2);
  }
  return true;
}

// Hash and equality that ignore case the way SameText does, on views, so that looking items up
// needs no folded copies. The hash is deliberately not noexcept: the standard library then keeps
// each node's hash, and a lookup does not hash again every key it walks past.
struct FoldedHash {
  size_t operator()(StringView text) const {
    size_t h = 14695981039346656037ull;
    for (const char16_t c : text) {
      h = (h ^ UpCaseChar(c)) * 1099511628211ull;
    }
    return h;
  }
};
struct FoldedEqual {
  bool operator()(StringView a, StringView b) const noexcept { return SameText(a, b); }
};

// Settles DataItem / DataValue on the first requested item, in the requested order, that is
// either the item already taken as DataItem or one of the remaining items. One pass over each
// list, so long lists of either kind stay linear.
bool FindRequestedItem(TIdIMAPLineStruct& ls, const std::vector<String>& items,
                       const TStringList& requested) {
  constexpr size_t kNone = std::numeric_limits<size_t>::max();
  // requested item (folded) -> its first position
  std::unordered_map<StringView, size_t, FoldedHash, FoldedEqual> rank;
  rank.reserve(static_cast<size_t>(requested.Count()));
  for (int j = 0; j < requested.Count(); ++j) {
    rank.emplace(requested[j], static_cast<size_t>(j));
  }
  auto rankOf = [&rank](StringView item) {
    const auto it = rank.find(item);
    return it == rank.end() ? kNone : it->second;
  };

  const size_t dataItemRank = rankOf(ls.DataItem);
  size_t bestRank = kNone;
  size_t bestIndex = 0;
  for (size_t i = 0; i < items.size() && bestRank > 0; ++i) {
    const size_t r = rankOf(items[i]);
    if (r < bestRank) {
      bestRank = r;
      bestIndex = i;
    }
  }
  if (dataItemRank <= bestRank) {
    // The DataItem test comes first for each requested item, so it wins a tie.
    return dataItemRank != kNone;
  }
  ls.DataItem = items[bestIndex];
  if (bestIndex + 1 < items.size()) {
    ls.DataValue = items[bestIndex + 1];
  }
  return true;
}

}  // namespace

TIdMailFlagSet ParseFlagList(StringView text) {
  TIdMailFlagSet flags = 0;
  size_t start = 0;
  while (true) {
    const size_t space = text.find(u' ', start);
    const StringView word = text.substr(start, space == npos ? npos : space - start);
    for (size_t f = 0; f < MailFlagWords.size(); ++f) {
      if (SameText(word, MailFlagWords[f])) {
        flags = static_cast<TIdMailFlagSet>(flags | FlagBit(static_cast<TIdMailFlag>(f)));
        break;
      }
    }
    if (space == npos) {
      return flags;
    }
    start = space + 1;
  }
}

void ParseMailboxStatus(TIdMailBox& mailbox, const TStringList& lines,
                        const std::function<void(const String&)>& fireAlert) {
  mailbox.Clear();
  for (const String& line : lines) {
    ParseStatusLine(mailbox, line, fireAlert);
  }
}

void ParseMailboxStatusIndexed(TIdMailBox& mailbox, const TStringList& lines,
                               const std::function<void(size_t line, const String&)>& fireAlert) {
  mailbox.Clear();
  for (int i = 0; i < lines.Count(); ++i) {
    ParseStatusLine(mailbox, lines[i], [&](const String& text) {
      if (fireAlert) fireAlert(static_cast<size_t>(i), text);
    });
  }
}

void TIdIMAPLineStruct::Reset() {
  IsUntagged = false;
  MessageNumber.clear();
  Command.clear();
  UID.clear();
  Flags = 0;
  Complete = true;
  LiteralSize = -1;
  HasLiteral = false;
  DataItem.clear();
  DataValue.clear();
}

namespace {

// SplitResponseItems one character at a time: between items, or inside a parenthesised list or
// a plain item (a quoted string or a word) that began at start_.
class ItemSplitter {
 public:
  ItemSplitter(StringView text, TStringList& items) : t_(text), items_(items) {}

  void Run() {
    for (size_t i = 0; i < t_.size(); ++i) {
      Take(i);
    }
    Finish();
  }

 private:
  enum class State { Between, Plain, List };

  void Take(size_t i) {
    switch (state_) {
      case State::Between:
        Begin(i);
        break;
      case State::Plain:
        if (t_[i] == end_) {
          Close(i, skip_);
        }
        break;
      case State::List:
        InList(i);
        break;
    }
  }

  void Begin(size_t i) {
    const char16_t c = t_[i];
    if (c == u' ') {
      return;
    }
    start_ = i;
    if (c == u'(') {
      state_ = State::List;
      depth_ = 1;
      inQuote_ = false;
      return;
    }
    // A quoted string ends at its closing quote, which is left out like the opening one; a word
    // ends at a space.
    state_ = State::Plain;
    const bool quoted = c == u'"';
    end_ = quoted ? u'"' : u' ';
    skip_ = quoted ? 1 : 0;
  }

  // Quotes inside a list hide its parentheses; the list ends where its depth comes back to 0.
  void InList(size_t i) {
    const char16_t c = t_[i];
    if (c == u'"') {
      inQuote_ = !inQuote_;
    } else if (!inQuote_) {
      if (c == u'(') {
        ++depth_;
      } else if (c == u')' && --depth_ == 0) {
        Close(i, 1);
      }
    }
  }

  // Adds the item from start_, less its opening quote or parenthesis (skip), up to i.
  void Close(size_t i, size_t skip) {
    items_.Add(String(t_.substr(start_ + skip, i - start_ - skip)));
    state_ = State::Between;
  }

  // An item still open at the end runs to the end of the text.
  void Finish() {
    switch (state_) {
      case State::Between:
        break;
      case State::Plain:
        items_.Add(String(t_.substr(start_ + skip_)));
        break;
      case State::List: {
        StringView rest = t_.substr(start_ + 1);
        if (!rest.empty() && rest.back() == u')') {
          rest.remove_suffix(1);
        }
        items_.Add(String(rest));
        break;
      }
    }
  }

  StringView t_;
  TStringList& items_;
  State state_ = State::Between;
  size_t start_ = 0;     // first character of the open item (its quote or parenthesis, if any)
  char16_t end_ = u' ';  // Plain: the character that ends the item
  size_t skip_ = 0;      // Plain: 1 for the opening quote of a quoted string
  int depth_ = 0;        // List: open parentheses
  bool inQuote_ = false;
};

// The words before a FETCH line's data: an optional "*", an optional message number and the
// command word, each cut off rest with the space after it. False for a line of another shape.
bool ParseFetchHead(TIdIMAPLineStruct& ls, StringView& rest) {
  StringView word;
  // Cuts the next word off rest; a word needs a space after it.
  auto cutWord = [&rest, &word] {
    const size_t space = rest.find(u' ');
    if (space == npos) {
      return false;
    }
    word = rest.substr(0, space);
    rest.remove_prefix(space + 1);
    return true;
  };
  if (!cutWord()) {
    return false;
  }
  if (word == u"*") {
    ls.IsUntagged = true;
    if (!cutWord()) {
      return false;
    }
  }
  int32_t number;
  if (TryStrToInt(word, number)) {
    ls.MessageNumber = String(word);
    if (!cutWord()) {
      return false;
    }
  }
  if (!IsCommandWord(word)) {
    return false;
  }
  ls.Command = String(word);
  return true;
}

// Takes the literal's announcement off the end of the items: a last item "{n}" (n bytes after
// the line; {NIL} none), and on an open list the item before it, whose value the literal is.
void TakeLiteralItems(TIdIMAPLineStruct& ls, std::vector<String>& items) {
  if (!items.empty()) {
    const StringView last = items.back();
    if (last.size() >= 2 && last.front() == u'{' && last.back() == u'}') {
      const StringView count = last.substr(1, last.size() - 2);
      const bool nil = SameText(count, u"NIL");
      ls.LiteralSize = nil ? 0 : StrToInt(count);
      ls.HasLiteral = !nil && ls.LiteralSize >= 0;
      items.pop_back();
    }
  }
  if (!ls.Complete && !items.empty()) {
    ls.DataItem = std::move(items.back());
    items.pop_back();
  }
}

// Takes UID, FLAGS and the first requested item from the items. Gives whether one of the
// requested items was there; with none requested, gives true and keeps the last pair of a
// complete list as DataItem and DataValue.
bool TakeFetchItems(TIdIMAPLineStruct& ls, std::vector<String>& items,
                    const TStringList& requestedItems) {
  bool found = false;
  if (TakeItemValue(items, u"UID", [&ls](String& value) { ls.UID = std::move(value); }) &&
      ContainsExactly(requestedItems, u"UID")) {
    found = true;
  }
  if (TakeItemValue(items, u"FLAGS",
                    [&ls](const String& value) { ls.Flags = ParseFlagList(value); }) &&
      ContainsExactly(requestedItems, u"FLAGS")) {
    found = true;
  }
  if (requestedItems.Empty()) {
    if (ls.Complete && items.size() >= 2) {
      ls.DataItem = items[items.size() - 2];
      ls.DataValue = items.back();
    }
    return true;
  }
  if (FindRequestedItem(ls, items, requestedItems)) {
    found = true;
  }
  return found;
}

}  // namespace

void SplitResponseItems(StringView text, TStringList& items) {
  items.Clear();
  ItemSplitter(TrimView(text), items).Run();
}

bool ParseFetchLine(TIdIMAPLineStruct& ls, StringView line, StringView expectedCommand,
                    const TStringList& requestedItems) {
  ls.Reset();
  StringView rest = TrimView(line);
  if (!ParseFetchHead(ls, rest)) {
    return false;
  }
  const bool commandMatches = expectedCommand.empty() || expectedCommand == ls.Command;

  if (rest.empty() || rest.front() != u'(') {
    ls.DataValue = String(rest);
    return commandMatches;
  }
  rest.remove_prefix(1);
  if (!rest.empty() && rest.back() == u')') {
    rest.remove_suffix(1);
  } else {
    ls.Complete = false;
  }

  TStringList list;
  SplitResponseItems(rest, list);
  std::vector<String>& items = list.Items();
  TakeLiteralItems(ls, items);
  const bool found = TakeFetchItems(ls, items, requestedItems);
  return commandMatches && found;
}

bool MergeFetchUpdate(TIdIMAPLineStruct& ls, StringView line, int32_t number) {
  StringView rest = TrimView(line);
  if (rest.starts_with(u"* ")) {
    rest.remove_prefix(2);
  }
  const size_t space = rest.find(u' ');
  int32_t lineNumber;
  if (space == npos || !TryStrToInt(rest.substr(0, space), lineNumber) || lineNumber != number) {
    return false;
  }
  rest.remove_prefix(space + 1);
  const StringView fetch = CommandWords[cmdFETCH];
  if (!rest.starts_with(fetch) || rest.substr(fetch.size(), 2) != u" (") {
    return false;
  }
  rest.remove_prefix(fetch.size() + 2);
  if (!rest.empty() && rest.back() == u')') {
    rest.remove_suffix(1);
  }
  TStringList list;
  SplitResponseItems(rest, list);
  std::vector<String>& items = list.Items();
  // What follows a literal on the line is not the line's own text.
  items.erase(std::find_if(items.begin(), items.end(),
                           [](const String& item) {
                             return item.size() >= 2 && item.front() == u'{' && item.back() == u'}';
                           }),
              items.end());
  TakeItemValue(items, u"UID", [&ls](String& value) { ls.UID = std::move(value); });
  TakeItemValue(items, u"FLAGS", [&ls](const String& value) { ls.Flags = ParseFlagList(value); });
  return true;
}

void ParseFetchTrailer(TIdIMAPLineStruct& ls, StringView text) {
  StringView t = TrimView(text);
  if (!t.empty() && t.front() == u')') {
    t = TrimView(t.substr(1));
  }
  if (!t.empty() && t.back() == u')') {
    t = TrimView(t.substr(0, t.size() - 1));
  }
  TStringList list;
  SplitResponseItems(t, list);
  std::vector<String>& items = list.Items();
  TakeItemValue(items, u"UID", [&ls](String& value) { ls.UID = std::move(value); });
  TakeItemValue(items, u"FLAGS", [&ls](const String& value) { ls.Flags = ParseFlagList(value); });
}

// --- STATUS and SEARCH data ---------------------------------------------------------------------

namespace {

// A mailbox name at the start of text: a quoted string, a literal ("{n}" CR LF and n
// characters) or an atom; gives false when text holds none. rest is what follows it.
bool TakeMailboxName(StringView text, String& name, StringView& rest) {
  name.clear();
  if (text.empty()) return false;
  if (text[0] == u'"') {
    for (size_t i = 1; i < text.size(); ++i) {
      if (text[i] == u'\\' && i + 1 < text.size()) {
        name += text[++i];
      } else if (text[i] == u'"') {
        rest = text.substr(i + 1);
        return true;
      } else {
        name += text[i];
      }
    }
    return false;
  }
  if (text[0] == u'{') {
    const size_t close = text.find(u"}\r\n");
    int32_t size;
    if (close == npos || !TryStrToInt(text.substr(1, close - 1), size) || size < 0 ||
        text.size() < close + 3 + static_cast<size_t>(size)) {
      return false;
    }
    name = String(text.substr(close + 3, static_cast<size_t>(size)));
    rest = text.substr(close + 3 + static_cast<size_t>(size));
    return true;
  }
  const size_t space = text.find(u' ');
  name = String(text.substr(0, space));
  rest = space == npos ? StringView() : text.substr(space);
  return !name.empty();
}

// A STATUS item's number: decimal digits that fit in 63 bits, else -1.
int64_t StatusNumber(StringView digits) {
  if (digits.empty() || digits.size() > 18) return -1;
  int64_t value = 0;
  for (char16_t c : digits) {
    if (c < u'0' || c > u'9') return -1;
    value = value * 10 + (c - u'0');
  }
  return value;
}

void TakeStatusItem(StringView item, StringView value, StringView line,
                    TIdIMAP4MailboxStatus& status) {
  const std::pair<const char16_t*, int64_t TIdIMAP4MailboxStatus::*> fields[] = {
      {StatusDataItems[0], &TIdIMAP4MailboxStatus::Messages},
      {StatusDataItems[1], &TIdIMAP4MailboxStatus::Recent},
      {StatusDataItems[2], &TIdIMAP4MailboxStatus::UIDNext},
      {StatusDataItems[3], &TIdIMAP4MailboxStatus::UIDValidity},
      {StatusDataItems[4], &TIdIMAP4MailboxStatus::Unseen},
  };
  for (const auto& [word, field] : fields) {
    if (SameText(item, word)) status.*field = ProtocolNumber(value, line);
  }
}

}  // namespace

bool ParseStatusData(StringView line, String& encodedName, TIdIMAP4MailboxStatus& status) {
  status = TIdIMAP4MailboxStatus{};
  constexpr StringView kStatus = u"STATUS ";
  if (!StartsStr(kStatus, line)) return false;
  StringView rest;
  if (!TakeMailboxName(line.substr(kStatus.size()), encodedName, rest)) return false;
  const String list = Trim(rest);
  if (list.size() < 2 || list.front() != u'(' || list.back() != u')') return false;
  TStringList items;
  SplitResponseItems(StringView(list).substr(1, list.size() - 2), items);
  for (int i = 0; i + 1 < items.Count(); i += 2) {
    TakeStatusItem(items[i], items[i + 1], line, status);
  }
  return true;
}

namespace {

// The parenthesised attribute list at the start of a LIST line's data; rest is what follows.
bool TakeListAttributes(StringView text, std::vector<String>& attributes, StringView& rest) {
  if (text.empty() || text[0] != u'(') return false;
  const size_t close = text.find(u')');
  if (close == npos) return false;
  TStringList words;
  SplitResponseItems(text.substr(1, close - 1), words);
  attributes = std::move(words.Items());
  rest = text.substr(close + 1);
  return true;
}

// The hierarchy delimiter: one character quoted (a quote or a backslash escaped), or NIL.
bool TakeListDelimiter(StringView text, String& delimiter, StringView& rest) {
  if (text.size() >= 3 && SameText(text.substr(0, 3), u"NIL")) {
    delimiter.clear();
    rest = text.substr(3);
    return true;
  }
  if (text.size() < 3 || text[0] != u'"') return false;
  const size_t length = text[1] == u'\\' ? 2 : 1;
  if (text.size() < length + 2 || text[length + 1] != u'"') return false;
  delimiter = String(1, text[length]);
  rest = text.substr(length + 2);
  return true;
}

// A single space before the next element of a LIST line.
bool TakeSpace(StringView& text) {
  if (text.empty() || text[0] != u' ') return false;
  text.remove_prefix(1);
  return true;
}

bool IsUnselectable(const std::vector<String>& attributes) {
  return std::any_of(attributes.begin(), attributes.end(), [](const String& word) {
    return SameText(word, MailBoxAttributeWords[1]) || SameText(word, NonExistentAttribute);
  });
}

}  // namespace

bool ParseListData(StringView line, TIdIMAP4ListedMailbox& listed) {
  listed = TIdIMAP4ListedMailbox{};
  constexpr StringView kList = u"LIST ";
  if (!StartsStr(kList, line)) return false;
  StringView rest = line.substr(kList.size());
  TIdIMAP4ListedMailbox read;
  if (!TakeListAttributes(rest, read.Attributes, rest) || !TakeSpace(rest) ||
      !TakeListDelimiter(rest, read.Delimiter, rest) || !TakeSpace(rest) ||
      !TakeMailboxName(rest, read.Name, rest)) {
    return false;
  }
  read.Selectable = !IsUnselectable(read.Attributes);
  listed = std::move(read);
  return true;
}

int64_t ProtocolNumber(StringView word, StringView line) {
  const int64_t value = StatusNumber(word);
  const bool digits = !word.empty() && std::all_of(word.begin(), word.end(), [](char16_t c) {
    return c >= u'0' && c <= u'9';
  });
  if (!digits) return -1;
  if (value < 0 || value > kMaxProtocolNumber) RaiseNumberNot32Bit(line);
  return value;
}

void RaiseNumberNot32Bit(StringView line) {
  TIdReplyIMAP4::RaiseUnexpected(u"Unexpected: Number is not a 32-bit number", line);
}

int64_t CountSearchNumbers(StringView line) {
  constexpr StringView kSearch = u"SEARCH";
  if (!StartsStr(kSearch, line)) return -1;
  StringView rest = line.substr(kSearch.size());
  if (!rest.empty() && rest[0] != u' ') return -1;
  TIdIMAP4SearchCount count;
  if (count.Take(rest) != TIdIMAP4SearchCount::sfNone ||
      count.Finish() != TIdIMAP4SearchCount::sfNone) {
    return -1;
  }
  return static_cast<int64_t>(count.Count());
}

TIdIMAP4SearchCount::TFault TIdIMAP4SearchCount::EndNumber() {
  if (!inNumber_) return sfNone;
  inNumber_ = false;
  value_ = 0;
  return ++count_ > kMaxSearchValue ? sfTooLarge : sfNone;
}

TIdIMAP4SearchCount::TFault TIdIMAP4SearchCount::Take(StringView piece) {
  for (char16_t c : piece) {
    if (c <= 32) {
      if (const TFault fault = EndNumber(); fault != sfNone) return fault;
    } else if (c < u'0' || c > u'9') {
      return sfNotNumber;
    } else {
      inNumber_ = true;
      value_ = value_ * 10 + static_cast<uint64_t>(c - u'0');
      if (value_ > kMaxSearchValue) return sfTooLarge;
    }
  }
  return sfNone;
}

TIdIMAP4SearchCount::TFault TIdIMAP4SearchCount::Finish() {
  ++answers_;
  return EndNumber();
}

TIdIMAP4ESearchAnswer ParseESearchCount(StringView line, StringView tag, int64_t& count) {
  constexpr StringView kESearch = u"ESEARCH";
  if (!StartsText(kESearch, line) ||
      (line.size() > kESearch.size() && line[kESearch.size()] != u' ')) {
    return eaNotOurs;
  }
  TStringList items;
  SplitResponseItems(line.substr(kESearch.size()), items);
  int i = 0;
  // The correlator, as SplitResponseItems leaves it: TAG "C5" without the parentheses.
  if (i < items.Count() && StartsText(u"TAG ", items[i])) {
    TStringList correlator;
    SplitResponseItems(items[i], correlator);
    if (correlator.Count() != 2 || correlator[1] != tag) return eaNotOurs;
    ++i;
  }
  if (i < items.Count() && SameText(items[i], u"UID")) ++i;
  for (; i + 1 < items.Count(); i += 2) {
    if (SameText(items[i], u"COUNT")) {
      count = ProtocolNumber(items[i + 1], line);
      if (count >= 0) return eaCount;
    }
  }
  return eaNoCount;
}

void MergeFetchUpdates(TIdIMAPLineStruct& ls, const std::vector<String>& before,
                       StringView dataLine, StringView trailer, const TStringList& after) {
  int32_t number;
  if (!TryStrToInt(ls.MessageNumber, number)) return;
  if (!before.empty()) {
    TIdIMAPLineStruct merged;
    for (const String& line : before) MergeFetchUpdate(merged, line, number);
    MergeFetchUpdate(merged, dataLine, number);
    ParseFetchTrailer(merged, trailer);
    ls.UID = merged.UID;
    ls.Flags = merged.Flags;
  }
  for (const String& line : after) MergeFetchUpdate(ls, line, number);
}

}  // namespace idimap
