// The client as a component: construction, tags, connection states and small helpers.
#include "IdIMAP4.h"

namespace idimap {

namespace {

const char16_t* const WrongStateFormat =
    u"Unable to execute command, wrong connection state;Current connection state: %s.";
const char16_t* const NumberInvalidText =
    u"Number parameter (relative message number or UID) is invalid; Must be 1 or greater.";

}  // namespace

TIdIMAP4::TIdIMAP4(TComponent* owner)
    : TIdMessageClient(owner, [] { return std::make_unique<TIdReplyIMAP4>(); }) {
  mailbox_ = std::make_unique<TIdMailBox>(this);
  saslMechanisms_ = std::make_unique<TIdSASLEntries>();
  SetPort(143);
  lineStruct_ = std::make_unique<TIdIMAPLineStruct>();
  capabilities_ = std::make_unique<TStringList>();
  capabilities_->CaseSensitive = false;
  mutf7_ = std::make_unique<TIdMUTF7>();
  ImplicitTLSPort = 993;
  RegularPort = 143;
  MilliSecsToWaitToClearBuffer = 10;
  TagCounter = 0;
  SessionState = ssNonAuthenticated;
  RetrieveOnSelect = rsDisabled;
  MailBoxSeparator = u'/';
}

TIdIMAP4::~TIdIMAP4() {
  // Closing must not throw out of a destructor; a failure to close changes nothing here.
  if (Connected()) {
    try {
      // In a destructor virtual calls stop at this class, so a derived override of CloseSession
      // does not run here.
      CloseSession(false);
    } catch (...) {
    }
  }
  // Released only after the close above, because CloseSession still empties the capability list.
  mailbox_.reset();
  saslMechanisms_.reset();
  lineStruct_.reset();
  capabilities_.reset();
  mutf7_.reset();
}

String TIdIMAP4::NextCommandTag() {
  // Counted up before use, so the first tag after construction is C1 and CurrentCommandTag repeats
  // it until the next call.
  ++TagCounter;
  return CurrentCommandTag();
}

String TIdIMAP4::CurrentCommandTag() const {
  String tag(1, u'C');
  return tag.append(IntToStr(TagCounter));
}

TIdIMAP4SessionState TIdIMAP4::RequireState(
    std::initializer_list<TIdIMAP4SessionState> states) const {
  // The match is exact: ssAny is no wildcard, and an empty list raises in every state.
  for (TIdIMAP4SessionState state : states) {
    if (state == SessionState) return SessionState;
  }
  throw EIdConnectionStateError(FormatMessage(WrongStateFormat, {StateName()}));
}

String TIdIMAP4::StateName() const {
  switch (SessionState) {
    case ssAny:
      return u"Any";
    case ssNonAuthenticated:
      return u"Non Authenticated";
    case ssAuthenticated:
      return u"Authenticated";
    case ssSelected:
      return u"Selected";
    // The empty name makes RequireState's message end in "state: ." once the server has dropped
    // the session.
    case ssDroppedByServer:
      break;
  }
  return String();
}

bool TIdIMAP4::RequireValidNumber(int32_t number) const {
  if (number < 1) throw EIdNumberInvalid(NumberInvalidText);
  return true;
}

void TIdIMAP4::FireAlert(const String& text) {
  if (OnAlert) OnAlert(this, text);
}

void TIdIMAP4::RemoveCRLFPairs(String& text) const {
  String out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // One pass, never rescanned: CR CR LF LF loses its inner pair and leaves CR LF. The bound
    // check keeps a CR that ends the text.
    if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') {
      ++i;
      continue;
    }
    out += text[i];
  }
  text = std::move(out);
}

String TIdIMAP4::EncodeMailboxName(const String& name) {
  try {
    return mutf7_->Encode(name);
  } catch (...) {
    // The result does not tell the caller that encoding failed.
    return name;
  }
}

String IMAPQuotedString(StringView value) {
  String quoted;
  // Room for the two outer quotes; each escape adds one more character.
  quoted.reserve(value.size() + 2);
  quoted += u'"';
  for (char16_t c : value) {
    // Unescaped, a quote in the value would end the string early: a"b\c becomes "a\"b\\c", and an
    // empty value gives "".
    if (c == u'\\' || c == u'"') quoted += u'\\';
    quoted += c;
  }
  quoted += u'"';
  return quoted;
}

}  // namespace idimap
