/*
 * Checks that a mailbox record starts cleared, that Clear brings a filled one back to that state,
 * and that the flag and attribute words stand in a fixed order. The cleared state is not all
 * zeros: State is 1 and the access mode is read-only. For the mail flags, table index, word and
 * flag bit are tied together, so reordering the words or the enum alone fails here.
 */
#include "Protocols/IdMailBox.h"

#include <gtest/gtest.h>

#include <vector>

#include "Protocols/IdIMAP4Parsers.h"
#include "platform/mime/IdMessage.h"
#include "support/Lines.h"

using namespace idimap;

namespace {

TEST(MailBox, NewRecordIsCleared) {
  TIdMailBox mailbox;
  EXPECT_EQ(mailbox.State, 1);
  EXPECT_EQ(mailbox.AccessMode, amReadOnly);
  EXPECT_EQ(mailbox.TotalMessageCount, 0);
  ASSERT_NE(mailbox.Messages, nullptr);
  EXPECT_EQ(mailbox.Messages->Count(), 0);
}

// Sets the fields to values unlike their defaults first, so one that Clear forgets shows up. A new
// field has to be added to both halves.
TEST(MailBox, ClearResetsEveryField) {
  TIdMailBox mailbox;
  mailbox.State = 7;
  mailbox.PermanentFlags = 0x3F;
  mailbox.FirstUnseenMessage = 3;
  mailbox.Flags = 0x3F;
  mailbox.MailboxName = u"INBOX";
  mailbox.Messages->Add();
  mailbox.Messages->Add();
  mailbox.RecentMessageCount = 4;
  mailbox.AccessMode = amReadWrite;
  mailbox.TotalMessageCount = 5;
  mailbox.UIDNext = u"431";
  mailbox.UIDValidity = u"901";
  mailbox.SizeOfMessages = 6;
  mailbox.DeletedMsgs = {1, 2};
  mailbox.SearchResult = {3};
  mailbox.Clear();
  EXPECT_EQ(mailbox.State, 1);
  EXPECT_EQ(mailbox.PermanentFlags, 0);
  EXPECT_EQ(mailbox.FirstUnseenMessage, 0);
  EXPECT_EQ(mailbox.Flags, 0);
  EXPECT_EQ(mailbox.MailboxName, u"");
  EXPECT_EQ(mailbox.Messages->Count(), 0);
  EXPECT_EQ(mailbox.RecentMessageCount, 0);
  EXPECT_EQ(mailbox.AccessMode, amReadOnly);
  EXPECT_EQ(mailbox.TotalMessageCount, 0);
  EXPECT_EQ(mailbox.UIDNext, u"");
  EXPECT_EQ(mailbox.UIDValidity, u"");
  EXPECT_EQ(mailbox.SizeOfMessages, 0);
  EXPECT_TRUE(mailbox.DeletedMsgs.empty());
  EXPECT_TRUE(mailbox.SearchResult.empty());
}

TEST(MailBox, AccessModeValues) {
  EXPECT_EQ(static_cast<int>(amReadWrite), 0);
  EXPECT_EQ(static_cast<int>(amReadOnly), 1);
}

TEST(FlagList, WordTables) {
  const Lines flagWords = {u"\\Answered", u"\\Flagged", u"\\Deleted",
                           u"\\Draft",    u"\\Seen",    u"\\Recent"};
  ASSERT_EQ(MailFlagWords.size(), flagWords.size());
  for (size_t i = 0; i < flagWords.size(); ++i) {
    EXPECT_EQ(String(MailFlagWords[i]), flagWords[i]);
    // Word i must parse to the bit of enum value i; "\Flagged", at index 1, gives the bit of the
    // second flag.
    EXPECT_EQ(ParseFlagList(flagWords[i]), FlagBit(static_cast<TIdMailFlag>(i)));
  }
  const Lines attributes = {u"\\Noinferiors", u"\\Noselect", u"\\Marked", u"\\Unmarked"};
  ASSERT_EQ(MailBoxAttributeWords.size(), attributes.size());
  for (size_t i = 0; i < attributes.size(); ++i) {
    EXPECT_EQ(String(MailBoxAttributeWords[i]), attributes[i]);
  }
}

}  // namespace
