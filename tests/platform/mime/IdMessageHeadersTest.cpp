// Header lists, parameters, addresses, dates, and the header fields a message derives.
#include "platform/mime/IdMessage.h"

#include <gtest/gtest.h>

using namespace idimap;

namespace {

using namespace std::chrono;

TEST(IdMessageHeaderListTest, NamesValuesAndSeparators) {
  TIdHeaderList colon;
  colon.Add(u"Subject: hello");
  colon.Add(u"X-Tight:no space");
  // A line without the separator stays in the list and keeps its index, 2 here, but has an empty
  // name. That is why the header added later lands at index 3.
  colon.Add(u"not a header");
  EXPECT_EQ(colon.Values(u"subject"), u"hello");
  EXPECT_EQ(colon.Values(u"X-TIGHT"), u"no space");
  EXPECT_EQ(colon.Names(2), u"");
  EXPECT_EQ(colon.IndexOfName(u"missing"), -1);
  // Setting an existing name rewrites its line in place, so the order of the headers is kept; an
  // unknown name is appended. Both are written with ": " after the name, even though lines without
  // that blank are read as well.
  colon.SetValue(u"Subject", u"changed");
  colon.SetValue(u"New", u"added");
  EXPECT_EQ(colon[0], u"Subject: changed");
  EXPECT_EQ(colon[3], u"New: added");
  // An empty value deletes the line instead of leaving a bare name, and the name is matched
  // without regard to case. Lines after it move up, so indexes taken before this call no longer
  // hold.
  colon.SetValue(u"subject", u"");
  EXPECT_EQ(colon.IndexOfName(u"Subject"), -1);

  // The name ends at the first separator. The second "=" in this line, in "charset=utf-8",
  // therefore belongs to the value.
  TIdHeaderList equals(u"=");
  equals.Add(u"Content-Type=text/plain; charset=utf-8");
  EXPECT_EQ(equals.Names(0), u"Content-Type");
  EXPECT_EQ(equals.Values(u"content-type"), u"text/plain; charset=utf-8");
}

TEST(IdMessageHeaderListTest, UnfoldsContinuationLines) {
  TStringList raw;
  // Unfolding removes the line break but keeps the blank or tab that starts the continuation, so
  // "one", " two" and "\tthree" join to "one two\tthree". The first line has nothing before it to
  // continue and is kept as a line of its own, which makes three lines out of five.
  raw.SetText(u" stray continuation\r\nSubject: one\r\n two\r\n\tthree\r\nTo: a@b\r\n");
  TIdHeaderList list;
  list.AddUnfolded(raw);
  ASSERT_EQ(list.Count(), 3);
  EXPECT_EQ(list[0], u" stray continuation");
  EXPECT_EQ(list.Values(u"Subject"), u"one two\tthree");
  EXPECT_EQ(list.Values(u"To"), u"a@b");
}

TEST(IdMessageHeaderParamTest, FindsAndRemovesParameters) {
  // Each row gives the value, the parameter asked for, its decoded text, and the value that
  // remains once the parameter is taken out. In the numbered forms only pieces marked with a final
  // "*" are percent-decoded, and the charset named in piece 0 covers them: "caf%E9" in iso-8859-1,
  // then the plain ".txt".
  struct Case {
    const char16_t* value;
    const char16_t* name;
    const char16_t* param;
    const char16_t* rest;
  } cases[] = {
      {u"text/plain; charset=utf-8", u"charset", u"utf-8", u"text/plain"},
      {u"text/plain;CHARSET=\"iso-8859-1\"; format=flowed", u"charset", u"iso-8859-1",
       u"text/plain; format=flowed"},
      {u"attachment; filename=\"a;b \\\"c\\\".txt\"", u"filename", u"a;b \"c\".txt", u"attachment"},
      {u"attachment; filename*=utf-8''%E2%82%AC%20rate.pdf", u"filename", u"\u20ac rate.pdf",
       u"attachment"},
      {u"attachment; filename*0=\"long \"; filename*1*=%C3%A9.txt", u"filename", u"long \u00e9.txt",
       u"attachment"},
      {u"attachment; filename*0*=iso-8859-1'en'caf%E9; filename*1=\".txt\"", u"filename",
       u"caf\u00e9.txt", u"attachment"},
      {u"attachment; filename=\"=?utf-8?B?w6kudHh0?=\"", u"filename", u"\u00e9.txt", u"attachment"},
      {u"inline", u"filename", u"", u"inline"},
      {u"multipart/mixed; boundary=\"b1\"; x=\"q\\\"\"", u"boundary", u"b1",
       u"multipart/mixed; x=\"q\\\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ToUtf8(c.value));
    EXPECT_EQ(HeaderParam(c.value, c.name), c.param);
    String removed;
    // Removal has to take every numbered piece of a parameter, not just the first, and hand back
    // the same decoded text that HeaderParam gives. The other parameters keep their quotes and
    // escapes as written, as x="q\"" does in the last row. An absent parameter leaves the value as
    // it was and removed empty.
    EXPECT_EQ(RemoveHeaderParam(c.value, c.name, removed), c.rest);
    EXPECT_EQ(removed, c.param);
  }
  EXPECT_EQ(HeaderMainValue(u" text/html ; charset=x"), u"text/html");
}

TEST(IdMessageAddressTest, ParsesAddressLists) {
  struct Case {
    const char16_t* value;
    std::vector<std::pair<String, String>> expected;  // name, address
  } cases[] = {
      {u"a@example.org", {{u"", u"a@example.org"}}},
      {u"Ann Example <ann@example.org>", {{u"Ann Example", u"ann@example.org"}}},
      {u"\"Doe, John\" <john@example.org>, b@example.org",
       {{u"Doe, John", u"john@example.org"}, {u"", u"b@example.org"}}},
      {u"bob@example.org (Bob Builder)", {{u"Bob Builder", u"bob@example.org"}}},
      {u"=?utf-8?Q?J=C3=BCrgen?= <j@example.org>", {{u"J\u00fcrgen", u"j@example.org"}}},
      {u"\"=?utf-8?Q?J=C3=BCrgen?=\" <j@example.org>", {{u"J\u00fcrgen", u"j@example.org"}}},
      {u"team: x@example.org, y@example.org;, z@example.org",
       {{u"", u"x@example.org"}, {u"", u"y@example.org"}, {u"", u"z@example.org"}}},
      {u"undisclosed-recipients:;", {}},
      {u"<@route.example:user@example.org>", {{u"", u"user@example.org"}}},
      {u"\"quoted \\\"inner\\\"\" <q@example.org>", {{u"quoted \"inner\"", u"q@example.org"}}},
      {u"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ToUtf8(c.value));
    TIdEmailAddressList list;
    list.AddAddresses(c.value);
    // This has to be an ASSERT: the loop below indexes expected by the list's count, so a longer
    // list would read past its end.
    ASSERT_EQ(list.Count(), static_cast<int>(c.expected.size()));
    for (int i = 0; i < list.Count(); ++i) {
      EXPECT_EQ(list[i].Name, c.expected[i].first);
      EXPECT_EQ(list[i].Address, c.expected[i].second);
    }
  }
  TIdEmailAddressList list;
  list.AddAddresses(u"\"Doe, John\" <john@example.org>, b@example.org");
  // The quotes come back because the name holds a comma; without them, parsing this text again
  // would split "Doe, John" into two entries. EMailAddresses leaves names out and needs no
  // quoting.
  EXPECT_EQ(list.Text(), u"\"Doe, John\" <john@example.org>, b@example.org");
  EXPECT_EQ(list.EMailAddresses(), u"john@example.org, b@example.org");
}

TEST(IdMessageDateTest, ParsesMailDates) {
  // All rows are compared in UTC, where this is 08:52:37 on 1 July. The offset is subtracted:
  // 10:52:37 +0200 less two hours gives it, and 23:52:37 -0900 on 30 June plus nine hours crosses
  // into the next day. EDT counts as -0400.
  const sys_seconds base = sys_days(year(2003) / 7 / 1) + hours(8) + minutes(52) + seconds(37);
  struct Case {
    const char16_t* text;
    // A date that can't be read gives no value rather than a default time. That includes a day the
    // month lacks: 31 Feb is refused, not carried over into March. Missing seconds are accepted
    // and count as 0, hence 37 less than the base.
    std::optional<sys_seconds> expected;
  } cases[] = {
      {u"Tue, 1 Jul 2003 10:52:37 +0200", base},
      {u"1 Jul 2003 10:52:37 +0200", base},
      {u"Tue, 01 Jul 2003 08:52:37 GMT", base},
      {u"Tue, 1 Jul 2003 04:52:37 EDT", base},
      {u"Tue, 1 Jul 03 08:52:37 +0000 (UTC)", base},
      {u"Tue, 1 Jul 2003 08:52 +0000", base - seconds(37)},
      {u"Mon, 30 Jun 2003 23:52:37 -0900", base},
      {u"not a date", std::nullopt},
      {u"31 Feb 2003 10:00:00 +0000", std::nullopt},
      {u"1 Foo 2003 10:00:00 +0000", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ToUtf8(c.text));
    EXPECT_EQ(ParseMailDate(c.text), c.expected);
  }
}

TEST(IdMessageProcessHeadersTest, DerivesEveryField) {
  TIdMessage msg;
  msg.SetRawHeaders(
      u"From: =?iso-8859-1?q?Andr=E9?= <andre@example.org>\r\n"
      u"Sender: sec@example.org\r\n"
      u"Reply-To: list@example.org\r\n"
      u"To: a@example.org,\r\n b@example.org\r\n"
      u"Cc: C <c@example.org>\r\n"
      u"Bcc: d@example.org\r\n"
      u"Subject: =?utf-8?B?w6lt?=\r\n =?utf-8?B?w6k=?= done\r\n"
      u"Date: Tue, 1 Jul 2003 10:52:37 +0200\r\n"
      u"Message-ID: <1@example.org>\r\n"
      u"In-Reply-To: <0@example.org>\r\n"
      u"References: <a@x> <0@example.org>\r\n"
      u"Content-Type: multipart/mixed; boundary=\"==b==\"; charset=utf-8\r\n"
      u"Content-Transfer-Encoding: 7bit\r\n"
      u"X-Mailer: test\r\n"
      u"X-Folded: one\r\n two\r\n");
  msg.ProcessHeaders();
  EXPECT_EQ(msg.From.Name, u"Andr\u00e9");
  EXPECT_EQ(msg.From.Address, u"andre@example.org");
  EXPECT_EQ(msg.Sender.Address, u"sec@example.org");
  EXPECT_EQ(msg.ReplyTo.EMailAddresses(), u"list@example.org");
  EXPECT_EQ(msg.Recipients.EMailAddresses(), u"a@example.org, b@example.org");
  EXPECT_EQ(msg.CCList.Text(), u"C <c@example.org>");
  EXPECT_EQ(msg.BccList.EMailAddresses(), u"d@example.org");
  EXPECT_EQ(msg.Subject, u"\u00e9m\u00e9 done");
  EXPECT_EQ(msg.Date, sys_days(year(2003) / 7 / 1) + hours(8) + minutes(52) + seconds(37));
  EXPECT_EQ(msg.MsgId, u"<1@example.org>");
  EXPECT_EQ(msg.InReplyTo, u"<0@example.org>");
  EXPECT_EQ(msg.References, u"<a@x> <0@example.org>");
  // The boundary and charset parameters are taken out of the content type and kept in fields of
  // their own, so ContentType can be compared as a bare type.
  EXPECT_EQ(msg.ContentType, u"multipart/mixed");
  EXPECT_EQ(msg.CharSet, u"utf-8");
  EXPECT_EQ(msg.MIMEBoundary().Boundary(), u"==b==");
  EXPECT_EQ(msg.ContentTransferEncoding, u"7bit");
  // Only headers without a field of their own go here: of the 15 headers, 13 fill fields and two
  // are left. The 18 raw lines below are those 15 plus three continuation lines.
  ASSERT_EQ(msg.ExtraHeaders().Count(), 2);
  EXPECT_EQ(msg.ExtraHeaders()[0], u"X-Mailer: test");
  EXPECT_EQ(msg.ExtraHeaders().Values(u"X-Folded"), u"one two");
  EXPECT_EQ(msg.Headers().Count(), 18);  // raw lines stay as they came

  // Deriving again starts from empty fields.
  msg.SetRawHeaders(u"Subject: second");
  // The second header block has just a subject, so anything else still set would be left over from
  // the first message. A boundary left behind would be the worst of these, since it decides where
  // parts are split.
  msg.ProcessHeaders();
  EXPECT_EQ(msg.Subject, u"second");
  EXPECT_TRUE(msg.From.Address.empty());
  EXPECT_FALSE(msg.Date.has_value());
  EXPECT_EQ(msg.MIMEBoundary().Count(), 0);
  EXPECT_EQ(msg.ExtraHeaders().Count(), 0);
}

TEST(IdMessageClearTest, EmptiesEverythingButTheSettings) {
  TIdMessage msg;
  msg.SetRawHeaders(u"Subject: s\r\nContent-Type: text/plain; charset=koi8-r");
  msg.ProcessHeaders();
  msg.Body().Add(u"line");
  msg.MessageParts().Add<TIdText>();
  msg.UID = u"42";
  // Flags is a set of bits indexed by the flag constants, so one flag is set by shifting and an
  // empty set is 0.
  msg.Flags = 1 << mfSeen;
  msg.NoDecode = true;
  msg.Clear();
  EXPECT_TRUE(msg.Headers().Empty());
  EXPECT_TRUE(msg.Body().Empty());
  EXPECT_EQ(msg.MessageParts().Count(), 0);
  EXPECT_TRUE(msg.Subject.empty());
  EXPECT_TRUE(msg.CharSet.empty());
  EXPECT_TRUE(msg.UID.empty());
  EXPECT_EQ(msg.Flags, 0);
  // NoDecode is set by the user of the message, not derived from its text, so it has to outlast
  // Clear when one object is used for several messages.
  EXPECT_TRUE(msg.NoDecode);
}

TEST(IdMessagePartTest, SettersTakeOutTheirParameters) {
  TIdText text;
  text.SetContentType(u"text/plain; charset=\"iso-8859-2\"; name=\"n.txt\"; format=flowed");
  // Only charset and name are taken out, each into its own field without quotes. A parameter the
  // part has no field for, such as format, stays in the content type and so in the header.
  EXPECT_EQ(text.ContentType(), u"text/plain; format=flowed");
  EXPECT_EQ(text.CharSet, u"iso-8859-2");
  EXPECT_EQ(text.Name, u"n.txt");
  text.SetContentDisposition(u"inline; filename=\"f.txt\"");
  EXPECT_EQ(text.ContentDisposition(), u"inline");
  EXPECT_EQ(text.FileName, u"f.txt");
  text.SetContentID(u"<id@x>");
  // An empty value writes no header line. The count of three below is the type, the disposition
  // and the ID.
  text.SetContentTransfer(u"");
  EXPECT_EQ(text.Headers().Values(u"Content-Type"), u"text/plain; format=flowed");
  EXPECT_EQ(text.Headers().IndexOfName(u"Content-Transfer-Encoding"), -1);
  EXPECT_EQ(text.Headers().Count(), 3);

  TIdHeaderList decoderHeaders(u"=");
  decoderHeaders.Add(u"Content-Type=text/plain");
  decoderHeaders.Add(u"content-id=<id@x>");
  decoderHeaders.Add(u"X-Extra=1");
  // Headers that the part already has fields for are left out, whatever their case, so
  // "content-id" is not copied a second time. The separator has to come along with the lines:
  // under ":" the line "X-Extra=1" would have no name.
  CopyExtraHeaders(decoderHeaders, text);
  EXPECT_EQ(text.ExtraHeaders().NameValueSeparator, u"=");
  ASSERT_EQ(text.ExtraHeaders().Count(), 1);
  EXPECT_EQ(text.ExtraHeaders()[0], u"X-Extra=1");
}

TEST(IdMessagePartTest, AttachmentFileKeepsDataInAnAnonymousTemporaryFile) {
  TIdAttachmentFile attachment;
  attachment.FileName = u"../../etc/passwd";  // only a name: nothing is ever opened by it
  TStream& s = attachment.PrepareTempStream();
  // The length 7 is needed because the data starts with a NUL, which would otherwise end the
  // string at once. The blank after "\x01" also matters: "d" and "a" are hex digits and would be
  // read as part of the escape.
  s.WriteString(std::string("\x00\x01 data", 7));
  attachment.FinishTempStream();
  EXPECT_EQ(attachment.Size(), 7);
  EXPECT_EQ(attachment.Data(), std::string("\x00\x01 data", 7));
  // Preparing again starts empty.
  attachment.PrepareTempStream().WriteString("new");
  attachment.FinishTempStream();
  // The shorter second text shows that nothing of the first 7 bytes remains behind it.
  EXPECT_EQ(attachment.Data(), "new");

  TIdMessageParts parts;
  TIdAttachmentMemory& memory = parts.Add<TIdAttachmentMemory>();
  TIdText& text = parts.Add<TIdText>();
  EXPECT_EQ(parts.AttachmentCount(), 1);
  EXPECT_EQ(parts.TextPartCount(), 1);
  // A part is removed by its address, not its index. The part after it moves to index 0 but stays
  // the same object, so references to the remaining parts, such as text, still hold.
  parts.Remove(&memory);
  ASSERT_EQ(parts.Count(), 1);
  EXPECT_EQ(&parts[0], &text);
}

}  // namespace
