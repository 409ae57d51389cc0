/*
 * Turns the text of address fields and mail dates into values, and writes mailboxes back as text.
 * AddAddresses walks a field's tokens and gathers one RawMailbox at a time; a comma, a semicolon
 * or the end of the value passes it to Finish, which picks the address and the display name and
 * appends the item. ParseMailDate has DateTokens cut its text into words, then reads them by
 * position. Both use the tokenizer's Address grammar, so comments are recognised alike.
 */
#include "IdEMailAddress.h"

#include "IdCoders.h"
#include "IdHeaderTokens.h"

namespace idimap {

// --- Addresses ------------------------------------------------------------------------------

String TIdEmailAddressItem::Text() const {
  if (Name.empty()) return Address;
  bool special = false;
  for (const char16_t c : Name) {
    // Unquoted, one of these would be read as structure: the comma of "C, D" would split the
    // mailbox in two.
    if (String(u"()<>[]:;@\\,.\"").find(c) != String::npos) special = true;
  }
  String name = Name;
  if (special) {
    name.assign(1, u'"');
    for (const char16_t c : Name) {
      if (c == u'"' || c == u'\\') name += u'\\';
      name += c;
    }
    name += u'"';
  }
  if (Address.empty()) return name;
  name.append(u" <").append(Address).append(u">");
  return name;
}

String TIdEmailAddressList::EMailAddresses() const {
  String result;
  for (const auto& item : items_) {
    // The test is on the text so far, so items with an empty address at the front bring no
    // separator.
    if (!result.empty()) result += u", ";
    result += item.Address;
  }
  return result;
}

String TIdEmailAddressList::Text() const {
  String result;
  for (const auto& item : items_) {
    if (!result.empty()) result += u", ";
    result += item.Text();
  }
  return result;
}

namespace {

// One mailbox as written: the phrase (quoted parts unquoted), the angle address if any, the
// rest outside angles (a bare address), and the text of its comments.
struct RawMailbox {
  // Also gathers a bare address, since only the end of the mailbox shows whether an angle address
  // follows.
  String phrase;
  String angle;
  // Kept apart from angle because "Name <>" has an empty one; its phrase must not then pass for an
  // address.
  bool hasAngle = false;
  String comment;
};

String CollapseBlanks(StringView text) {
  String out;
  bool blank = false;
  for (const char16_t c : Trim(text)) {
    if (c == u' ' || c == u'\t' || c == u'\r' || c == u'\n') {
      blank = true;
      continue;
    }
    // A run of blanks is held back until the next character, so "a \r\n b" becomes "a b".
    if (blank && !out.empty()) out += u' ';
    blank = false;
    out += c;
  }
  return out;
}

void Finish(const RawMailbox& raw, TIdEmailAddressList& list) {
  TIdEmailAddressItem item;
  if (raw.hasAngle) {
    item.Address = Trim(raw.angle);
    // A source route "<@a,@b:user@host>" keeps only the address.
    if (!item.Address.empty() && item.Address[0] == u'@') {
      const size_t colon = item.Address.find(u':');
      if (colon != String::npos) item.Address = item.Address.substr(colon + 1);
    }
    // Blanks are collapsed before decoding, so those encoded inside a word survive.
    item.Name = DecodeHeaderWords(CollapseBlanks(raw.phrase));
  } else {
    String bare;
    // Blanks may stand between the parts of a bare address: "a @ b" gives "a@b".
    for (const char16_t c : raw.phrase) {
      if (c != u' ' && c != u'\t' && c != u'\r' && c != u'\n') bare += c;
    }
    item.Address = bare;
    // Without an angle address the comment serves as the name: "a@b (Joe)" is named Joe.
    item.Name = DecodeHeaderWords(CollapseBlanks(raw.comment));
  }
  // Drops the empty mailboxes that doubled or trailing commas leave.
  if (!item.Address.empty()) list.Add() = std::move(item);
}

// An angle address after its "<": the raw text of the tokens up to the ">" outside quoted
// strings, comments and domain literals (or the end of the value).
void ReadAngle(THeaderTokenizer& tokens, RawMailbox& raw) {
  raw.hasAngle = true;
  raw.angle.clear();
  THeaderToken token;
  while (tokens.Next(token) && !token.IsSpecial(u'>')) raw.angle += token.Text;
}

void AddComment(const THeaderToken& token, RawMailbox& raw) {
  if (!raw.comment.empty()) raw.comment += u' ';
  AppendUnescaped(token.Inner(), raw.comment);
}

}  // namespace

void TIdEmailAddressList::AddAddresses(StringView value) {
  THeaderTokenizer tokens(value, THeaderGrammar::Address);
  RawMailbox raw;
  THeaderToken token;
  while (tokens.Next(token)) {
    if (token.Kind == THeaderTokenKind::Comment) {
      AddComment(token, raw);
    } else if (token.IsSpecial(u'<')) {
      // Reads on with the same tokenizer past the ">", so the commas and colon of a source route
      // never reach the branches below.
      ReadAngle(tokens, raw);
    } else if (token.IsSpecial(u',') || token.IsSpecial(u';')) {
      Finish(raw, *this);
      raw = RawMailbox();
    } else if (raw.hasAngle) {
      // Must come before the ":" test, or a stray colon here would discard the address already
      // read.
      continue;  // what follows an angle address up to the next mailbox is dropped
    } else if (token.IsSpecial(u':')) {
      // In the example ":" drops "team", "," finishes a@b and ";" finishes c@d; the final Finish
      // then gets an empty mailbox and adds nothing.
      raw = RawMailbox();  // a group's name: "team: a@b, c@d;"
    } else if (token.Kind == THeaderTokenKind::QuotedString) {
      AppendUnescaped(token.Inner(), raw.phrase);
    } else {
      raw.phrase += token.Text;
    }
  }
  Finish(raw, *this);
}

// --- Dates ----------------------------------------------------------------------------------

namespace {

// The words of a date: comments are dropped, blanks and commas separate.
std::vector<String> DateTokens(StringView text) {
  std::vector<String> tokens;
  String current;
  THeaderTokenizer scanner(text, THeaderGrammar::Address);
  THeaderToken token;
  while (scanner.Next(token)) {
    if (token.Kind == THeaderTokenKind::Comment) continue;
    if (token.Kind == THeaderTokenKind::Blank || token.IsSpecial(u',')) {
      if (!current.empty()) tokens.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is emptied before reuse.
      current.clear();
      continue;
    }
    // The tokenizer splits at ":", and appending the pieces makes "10:52:37" one word again.
    current += token.Text;
  }
  if (!current.empty()) tokens.push_back(std::move(current));
  return tokens;
}

bool Number(StringView text, int& value) {
  // Nine digits at most keep the value within a 32-bit int; signs are refused too.
  if (text.empty() || text.size() > 9) return false;
  value = 0;
  for (const char16_t c : text) {
    if (c < u'0' || c > u'9') return false;
    value = value * 10 + (c - u'0');
  }
  return true;
}

int MonthOf(StringView name) {
  static const char16_t* const months[] = {u"jan", u"feb", u"mar", u"apr", u"may", u"jun",
                                           u"jul", u"aug", u"sep", u"oct", u"nov", u"dec"};
  if (name.size() < 3) return 0;
  for (int m = 0; m < 12; ++m) {
    // Only the first three letters count, so "July" gives 7; 0 means no month.
    if (SameText(name.substr(0, 3), months[m])) return m + 1;
  }
  return 0;
}

// The zone's offset from UTC in minutes.
bool ZoneOffset(StringView zone, int& minutes) {
  if (zone.size() == 5 && (zone[0] == u'+' || zone[0] == u'-')) {
    int hhmm = 0;
    if (!Number(zone.substr(1), hhmm)) return false;
    // "+0530" gives 530, then 5 * 60 + 30 = 330 minutes.
    minutes = (hhmm / 100) * 60 + hhmm % 100;
    if (zone[0] == u'-') minutes = -minutes;
    return true;
  }
  static const struct {
    const char16_t* name;
    int hours;
  } zones[] = {{u"UT", 0},   {u"UTC", 0},  {u"GMT", 0},  {u"Z", 0},    {u"EST", -5}, {u"EDT", -4},
               {u"CST", -6}, {u"CDT", -5}, {u"MST", -7}, {u"MDT", -6}, {u"PST", -8}, {u"PDT", -7}};
  for (const auto& z : zones) {
    if (SameText(zone, z.name)) {
      minutes = z.hours * 60;
      return true;
    }
  }
  // Other military zones and unknown names mean an unknown offset: read as UTC.
  minutes = 0;
  // A longer word is refused, which makes ParseMailDate give up the whole date.
  return zone.size() <= 5;
}

}  // namespace

std::optional<std::chrono::sys_seconds> ParseMailDate(StringView text) {
  std::vector<String> t = DateTokens(text);
  size_t i = 0;
  if (i < t.size() && !t[i].empty() && !(t[i][0] >= u'0' && t[i][0] <= u'9')) ++i;  // day name
  // Day, month, year and clock must be there; the zone may be missing.
  if (t.size() < i + 4) return std::nullopt;
  int day = 0;
  int month = 0;
  int year = 0;
  if (!Number(t[i], day)) return std::nullopt;
  month = MonthOf(t[i + 1]);
  if (month == 0 || !Number(t[i + 2], year)) return std::nullopt;
  // The count of digits decides: "03" is 2003, "99" is 1999 and "103" is 2003, while four digits
  // stand as written.
  if (t[i + 2].size() <= 2) {
    year += year < 50 ? 2000 : 1900;
  } else if (t[i + 2].size() == 3) {
    year += 1900;
  }
  // hh:mm[:ss]
  int hour = 0;
  int minute = 0;
  int second = 0;
  const String& clock = t[i + 3];
  const size_t c1 = clock.find(u':');
  if (c1 == String::npos || !Number(StringView(clock).substr(0, c1), hour)) return std::nullopt;
  const size_t c2 = clock.find(u':', c1 + 1);
  const StringView mm =
      StringView(clock).substr(c1 + 1, c2 == String::npos ? String::npos : c2 - c1 - 1);
  if (!Number(mm, minute)) return std::nullopt;
  if (c2 != String::npos && !Number(StringView(clock).substr(c2 + 1), second)) return std::nullopt;
  int offset = 0;
  // Without a zone the offset stays 0 and the time is read as UTC.
  if (t.size() > i + 4 && !ZoneOffset(t[i + 4], offset)) return std::nullopt;
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year(year),
                           std::chrono::month(static_cast<unsigned>(month)),
                           std::chrono::day(static_cast<unsigned>(day))};
  // The calendar check refuses days such as 30 Feb; second 60 is let through for leap seconds and
  // counts as the start of the next minute.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  // Local time is ahead of UTC by the offset, so it is subtracted: 10:52:37 +0200 is 08:52:37 UTC.
  return sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second) - minutes(offset);
}

}  // namespace idimap
