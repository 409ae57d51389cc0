/*
 * Checks the parts of TIdIMAP4 that need no server answer: defaults, tag numbering, state and
 * number guards, the port rule tied to TLS, the link to its I/O handler, and text encoding. Each
 * test builds its own client, so no counter, state or port carries over. Tests that need a
 * transport attach an in-memory TIdIOHandlerStream with SetIOHandler, then set a host before
 * Connect. In those tests the scopes decide whether the client or the handler is destroyed first.
 */
#include "Protocols/IdIMAP4.h"

#include <gtest/gtest.h>

#include "platform/io/IdIOHandlerStream.h"
#include "support/Raised.h"

using namespace idimap;

namespace {

TEST(IdIMAP4Client, NewClientHasItsDefaults) {
  TIdIMAP4 client;
  EXPECT_EQ(client.Port(), 143);
  EXPECT_EQ(client.UseTLS(), utNoTLSSupport);
  EXPECT_EQ(client.AuthType, iatUserPass);
  EXPECT_EQ(client.RetrieveOnSelect, rsDisabled);
  EXPECT_EQ(client.MailBoxSeparator, u'/');
  EXPECT_EQ(client.MilliSecsToWaitToClearBuffer, 10);
  EXPECT_EQ(client.SessionState, ssNonAuthenticated);
  EXPECT_EQ(client.TagCounter, 0);
  EXPECT_TRUE(client.Capabilities().Empty());
  EXPECT_FALSE(client.Capabilities().CaseSensitive);
  EXPECT_FALSE(client.CapabilitiesKnown);
  EXPECT_TRUE(client.GreetingBanner().empty());
  EXPECT_EQ(client.RegularPort, 143);
  EXPECT_EQ(client.ImplicitTLSPort, 993);
  EXPECT_EQ(client.Mailbox().Owner(), &client);
  EXPECT_EQ(client.LastReply().Code(), u"");
  EXPECT_EQ(client.IOHandler(), nullptr);
}

// NextCommandTag advances TagCounter before it builds the tag, and CurrentCommandTag only reads
// it. The counter therefore holds the number last used: set to 41, it gives C42 next.
TEST(IdIMAP4Client, TagsCountUpFromOne) {
  TIdIMAP4 client;
  EXPECT_EQ(client.NextCommandTag(), u"C1");
  EXPECT_EQ(client.NextCommandTag(), u"C2");
  EXPECT_EQ(client.NextCommandTag(), u"C3");
  EXPECT_EQ(client.CurrentCommandTag(), u"C3");
  EXPECT_EQ(client.CurrentCommandTag(), u"C3");
  client.TagCounter = 41;
  EXPECT_EQ(client.NextCommandTag(), u"C42");
}

TEST(IdIMAP4Client, RequireStateNamesTheCurrentState) {
  struct Case {
    TIdIMAP4SessionState state;
    const char* name;
  };
  // A session dropped by the server has an empty name, so its message ends in "state: ." with
  // nothing between.
  for (Case c : {Case{ssAny, "Any"}, Case{ssNonAuthenticated, "Non Authenticated"},
                 Case{ssAuthenticated, "Authenticated"}, Case{ssSelected, "Selected"},
                 Case{ssDroppedByServer, ""}}) {
    SCOPED_TRACE(c.name);
    TIdIMAP4 client;
    client.SessionState = c.state;
    EXPECT_EQ(ToUtf8(client.StateName()), c.name);
    // Must differ from the state under test. With the client at ssAny the call still raises, so
    // ssAny as the current state does not satisfy a demand for another one.
    const TIdIMAP4SessionState other = c.state == ssSelected ? ssAuthenticated : ssSelected;
    ExpectRaises<EIdConnectionStateError>(
        [&] { client.RequireState(other); },
        std::string("Unable to execute command, wrong connection state;Current connection "
                    "state: ") +
            c.name + ".");
    // The list form returns whichever listed state the client is in.
    EXPECT_EQ(client.RequireState({other, c.state}), c.state);
    // An empty list matches no state and so raises. The type is spelled out because a bare {}
    // could also initialise the parameter of the single-state form.
    EXPECT_THROW(client.RequireState(std::initializer_list<TIdIMAP4SessionState>{}),
                 EIdConnectionStateError);
  }
}

TEST(IdIMAP4Client, RequireValidNumber) {
  TIdIMAP4 client;
  for (int32_t bad : {0, -5, INT32_MIN}) {
    SCOPED_TRACE(bad);
    ExpectRaises<EIdNumberInvalid>(
        [&] { client.RequireValidNumber(bad); },
        "Number parameter (relative message number or UID) is invalid; Must be 1 or "
        "greater.");
  }
  EXPECT_TRUE(client.RequireValidNumber(1));
}

TEST(IdIMAP4Client, RemoveCRLFPairs) {
  struct Case {
    String in, out;
  };
  TIdIMAP4 client;
  // Only a CR directly followed by LF goes. In CR CR LF the second CR forms the pair, which leaves
  // the first; LF CR is the wrong order and stays.
  for (const Case& c : {Case{u"a\r\nb", u"ab"}, Case{u"a\rb", u"a\rb"}, Case{u"a\nb", u"a\nb"},
                        Case{u"\r\r\n", u"\r"}, Case{u"\r\n\r\n", u""}, Case{u"\n\r", u"\n\r"}}) {
    String text = c.in;
    client.RemoveCRLFPairs(text);
    EXPECT_EQ(text, c.out) << ToUtf8(c.in);
  }
}

TEST(IdIMAP4Client, AlertFiresOnlyWhenAssigned) {
  TIdIMAP4 client;
  client.FireAlert(u"nobody listens");
  TObject* sender = nullptr;
  String text;
  client.OnAlert = [&](TObject* s, const String& m) {
    sender = s;
    text = m;
  };
  client.FireAlert(u"disk full");
  EXPECT_EQ(sender, &client);
  EXPECT_EQ(text, u"disk full");
}

// The UseTLS setter and its port rule, with a TLS-capable handler attached.
TEST(IdIMAP4Client, UseTLSSwapsOnlyTheRegularAndImplicitPorts) {
  TIdIMAP4 client;
  TIdIOHandlerStream io;
  io.TLSCapable = true;
  client.SetIOHandler(&io);
  EXPECT_EQ(io.Port, 143) << "attaching hands the port over";
  // The port moves only when it equals the default of the mode being left: 143 becomes 993 here
  // and goes back below, while 2143 stays through each change.
  client.SetUseTLS(utUseImplicitTLS);
  EXPECT_EQ(client.Port(), 993);
  EXPECT_EQ(io.Port, 993);
  client.SetUseTLS(utNoTLSSupport);
  EXPECT_EQ(client.Port(), 143);
  client.SetPort(2143);
  client.SetUseTLS(utUseImplicitTLS);
  EXPECT_EQ(client.Port(), 2143);
  client.SetUseTLS(utUseExplicitTLS);
  EXPECT_EQ(client.Port(), 2143);
  // Set by hand during explicit TLS, 993 is already the implicit port, so the switch leaves it
  // alone.
  client.SetPort(993);
  client.SetUseTLS(utUseImplicitTLS);
  EXPECT_EQ(client.Port(), 993);
  client.SetUseTLS(utUseImplicitTLS);
  EXPECT_EQ(client.Port(), 993);
  // Requiring TLS is not implicit TLS, so leaving the implicit mode turns 993 back into 143.
  client.SetUseTLS(utUseRequireTLS);
  EXPECT_EQ(client.Port(), 143);
}

TEST(IdIMAP4Client, UseTLSNeedsATLSCapableHandler) {
  TIdIMAP4 client;
  ExpectRaises<EIdTLSClientSSLIOHandlerRequred>([&] { client.SetUseTLS(utUseImplicitTLS); },
                                                "SSL IOHandler is required for this setting");
  EXPECT_EQ(client.UseTLS(), utNoTLSSupport);
  // TLSCapable is not set here: a handler alone is not enough, it has to offer TLS.
  TIdIOHandlerStream plain;
  client.SetIOHandler(&plain);
  EXPECT_THROW(client.SetUseTLS(utUseExplicitTLS), EIdTLSClientSSLIOHandlerRequred);
  client.SetUseTLS(utNoTLSSupport);  // always allowed
}

TEST(IdIMAP4Client, AttachingAPlainHandlerDropsTLS) {
  TIdIMAP4 client;
  TIdIOHandlerStream tls;
  tls.TLSCapable = true;
  client.SetIOHandler(&tls);
  client.SetUseTLS(utUseImplicitTLS);
  ASSERT_EQ(client.Port(), 993);
  TIdIOHandlerStream plain;
  // Replacing the handler resets UseTLS by the same port rule, so 993 returns to 143 as well.
  client.SetIOHandler(&plain);
  EXPECT_EQ(client.UseTLS(), utNoTLSSupport);
  EXPECT_EQ(client.Port(), 143);
}

TEST(IdIMAP4Client, UseTLSCannotChangeWhileConnected) {
  TIdIMAP4 client;
  TIdIOHandlerStream io;
  io.TLSCapable = true;
  client.SetIOHandler(&io);
  client.SetHost(u"memory");
  client.Connect();
  ExpectRaises<EIdTLSClientCanNotSetWhileConnected>(
      [&] { client.SetUseTLS(utUseImplicitTLS); },
      "This value can not be set while the client is connected.");
  EXPECT_EQ(client.UseTLS(), utNoTLSSupport);
  client.SetIOHandler(nullptr);
}

TEST(IdIMAP4Client, ConnectNeedsHostAndPort) {
  TIdIMAP4 client;
  TIdIOHandlerStream io;
  client.SetIOHandler(&io);
  // Each attempt lacks one thing: here the host, as the port is still 143, and below the port,
  // with the host set. Neither opens the handler.
  EXPECT_THROW(client.Connect(), EIdHostRequired);
  client.SetHost(u"memory");
  client.SetPort(0);
  EXPECT_THROW(client.Connect(), EIdPortRequired);
  EXPECT_FALSE(io.Connected());
}

TEST(IdIMAP4Client, DestroyingTheHandlerFirstClearsTheClientsReference) {
  TIdIMAP4 client;
  {
    // The handler dies at the inner brace while the client is still connected. The client has to
    // forget the pointer by then, or Connected() would reach into a destroyed object.
    TIdIOHandlerStream io;
    client.SetIOHandler(&io);
    client.SetHost(u"memory");
    client.Connect();
    EXPECT_EQ(client.IOHandler(), &io);
  }
  EXPECT_EQ(client.IOHandler(), nullptr);
  EXPECT_FALSE(client.Connected());
}

TEST(IdIMAP4Client, DestroyingAConnectedClientSendsNoLogout) {
  // Declared outside the block so that it outlives the client and its output can still be read.
  // The client's destructor closes the connection but writes nothing to it.
  TIdIOHandlerStream io;
  {
    TIdIMAP4 client;
    client.SetIOHandler(&io);
    client.SetHost(u"memory");
    client.Connect();
  }
  EXPECT_FALSE(io.Connected());
  EXPECT_EQ(io.Output(), "");
}

TEST(IdIMAP4Client, MailboxNamesAreEncodedAndNeverRaise) {
  TIdIMAP4 client;
  // U+00FC is the bytes 00 FC in UTF-16, in base64 APw, framed by & and - as IMAP's modified UTF-7
  // wants. Plain ASCII names pass unchanged.
  EXPECT_EQ(client.EncodeMailboxName(u"Entw\u00fcrfe"), u"Entw&APw-rfe");
  EXPECT_EQ(client.EncodeMailboxName(u"INBOX"), u"INBOX");
}

TEST(IdIMAP4Client, QuotedStringEscapesQuoteAndBackslash) {
  EXPECT_EQ(IMAPQuotedString(u""), u"\"\"");
  // The quote and the backslash each gain a backslash, so five characters become nine with the
  // outer quotes. Empty text still yields a pair of quotes.
  EXPECT_EQ(IMAPQuotedString(u"a\"b\\c"), u"\"a\\\"b\\\\c\"");
}

}  // namespace
