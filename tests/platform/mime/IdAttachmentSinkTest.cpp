// The attachment sinks: the names a folder sink makes from what a message says, files that are
// never replaced, and nothing left behind by an abandoned or uncommitted message.
#include "platform/mime/IdAttachmentSink.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/core/IdExceptions.h"

#include "support/TempFolder.h"

using namespace idimap;
using idtest::TempFolder;

namespace {

TEST(IdAttachmentSinkTest, SafeNamesNeverLeaveTheFolder) {
  // Both slash kinds separate folders and only the last part counts; leading dots and blanks and
  // control characters go, and if nothing is left the number makes the name. The length limit is
  // 200 bytes of UTF-8, not characters: 150 letters of two bytes are cut to 100. In the last row
  // the cut after 200 bytes would leave a final blank, which goes too, giving 199. One literal is
  // split because the "e" of "evil" would be read as a hex digit.
  struct Row {
    String given;
    String safe;
  } rows[] = {
      {u"report.pdf", u"report.pdf"},
      {u"../../etc/passwd", u"passwd"},
      {u"/etc/cron.d/job", u"job"},
      {u"C:\\Users\\x\\y.doc", u"y.doc"},
      {u"a/b\\c.txt", u"c.txt"},
      {u".bashrc", u"bashrc"},
      {u". .. .hidden", u"hidden"},
      {u"\x01"
       u"evil\x7f.sh\n",
       u"evil.sh"},
      {u"..", u"attachment-7"},
      {u"dir/", u"attachment-7"},
      {u"...", u"attachment-7"},
      {u"  ", u"attachment-7"},
      {u"", u"attachment-7"},
      {String(150, u'\u00e9'), String(100, u'\u00e9')},    // 200 bytes of UTF-8
      {String(199, u'a') + u" b.pdf", String(199, u'a')},  // no blank where the cut falls
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(ToUtf8(row.given));
    EXPECT_EQ(SafeAttachmentFileName(row.given, 7), row.safe);
  }
}

// Saves one attachment but does not commit it: until the caller calls Commit, the file can still
// be dropped. Empty bytes still produce a file.
void Write(TIdAttachmentSink& sink, const String& name, const std::string& bytes) {
  TStream& stream = sink.Open(name, TIdHeaderList());
  stream.Write(bytes.data(), bytes.size());
  sink.Close();
}

TEST(IdAttachmentSinkTest, ATakenNameGetsANumberAndNothingIsReplaced) {
  TempFolder folder;
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // sink looks at the folder.
  std::ofstream(folder.Path() + "/report.pdf") << "someone else's";
  TIdAttachmentFolderSink sink(folder.Path());
  Write(sink, u"report.pdf", "one");
  Write(sink, u"report.pdf", "two");
  Write(sink, u"notes", "three");
  Write(sink, u"notes", "");
  sink.Commit();
  // "report.pdf" was there first, so numbering starts at 2 for the sink's own first file. Without
  // an extension the number goes at the end.
  EXPECT_EQ(sink.Saved(),
            (std::vector<std::string>{"report (2).pdf", "report (3).pdf", "notes", "notes (2)"}));
  EXPECT_EQ(folder.Files(), (std::map<std::string, std::string>{{"report.pdf", "someone else's"},
                                                                {"report (2).pdf", "one"},
                                                                {"report (3).pdf", "two"},
                                                                {"notes", "three"},
                                                                {"notes (2)", ""}}));
}

// The names a folder gives, message after message: the first free one of "name", "name (2)",
// "name (3)" ... before the last extension, whatever the folder held before or gained between
// two messages, and whatever names the messages sent.
TEST(IdAttachmentSinkTest, NamesTakenBeforeOrMeanwhileAreSkipped) {
  struct Message {
    std::vector<String> sent;
    std::vector<std::string> madeAfter;  // files another program makes after its commit
  };
  // Numbers fill gaps: with "a.pdf", "a (2).pdf" and "a (4).pdf" present, three more get 3, 5 and
  // 6. Each full name counts on its own, so "a.txt" is free while "a.pdf" is taken, and "a
  // (2).pdf" sent when taken becomes "a (2) (2).pdf".
  struct Row {
    const char* name;
    std::vector<std::string> existing;
    std::vector<Message> messages;
    std::vector<std::string> saved;
  } rows[] = {
      {"one name many times",
       {},
       {{{u"a.pdf", u"a.pdf", u"a.pdf", u"a.pdf", u"a.pdf"}, {}}},
       {"a.pdf", "a (2).pdf", "a (3).pdf", "a (4).pdf", "a (5).pdf"}},
      {"names the folder holds",
       {"a.pdf", "a (2).pdf", "a (4).pdf"},
       {{{u"a.pdf", u"a.pdf", u"a.pdf"}, {}}},
       {"a (3).pdf", "a (5).pdf", "a (6).pdf"}},
      {"the same stem, other extensions",
       {},
       {{{u"a.pdf", u"a.txt", u"a.pdf", u"a", u"a", u"a.txt"}, {}}},
       {"a.pdf", "a.txt", "a (2).pdf", "a", "a (2)", "a (2).txt"}},
      {"the last extension only",
       {},
       {{{u"x.tar.gz", u"x.tar.gz", u"x.tar"}, {}}},
       {"x.tar.gz", "x.tar (2).gz", "x.tar"}},
      {"a numbered name sent first",
       {},
       {{{u"a (2).pdf", u"a.pdf", u"a.pdf", u"a.pdf"}, {}}},
       {"a (2).pdf", "a.pdf", "a (3).pdf", "a (4).pdf"}},
      {"a numbered name sent after it was given",
       {},
       {{{u"a.pdf", u"a.pdf", u"a (2).pdf", u"a (2).pdf"}, {}}},
       {"a.pdf", "a (2).pdf", "a (2) (2).pdf", "a (2) (3).pdf"}},
      {"across messages",
       {},
       {{{u"a.pdf"}, {}}, {{u"a.pdf", u"b"}, {}}, {{u"a.pdf", u"b"}, {}}},
       {"a.pdf", "a (2).pdf", "b", "a (3).pdf", "b (2)"}},
      {"names made by others between messages",
       {"a.pdf"},
       {{{u"a.pdf"}, {"a (3).pdf", "a (4).pdf", "b.pdf"}}, {{u"a.pdf", u"b.pdf"}, {}}},
       {"a (2).pdf", "a (5).pdf", "b (2).pdf"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempFolder folder;
    for (const std::string& file : row.existing) std::ofstream(folder.Path() + "/" + file) << "old";
    // One sink serves all messages of a row, so whatever it remembers about given names has to
    // hold up against files that appear in between.
    TIdAttachmentFolderSink sink(folder.Path());
    for (const Message& message : row.messages) {
      // The content is the name as sent, which lets the checks below tell which attachment ended
      // up under which saved name.
      for (const String& name : message.sent) Write(sink, name, ToUtf8(name));
      sink.Commit();
      for (const std::string& file : message.madeAfter)
        std::ofstream(folder.Path() + "/" + file) << "other";
    }
    EXPECT_EQ(sink.Saved(), row.saved);
    const std::map<std::string, std::string> files = folder.Files();
    for (const std::string& file : row.existing) EXPECT_EQ(files.at(file), "old") << file;
    size_t i = 0;
    size_t others = 0;
    for (const Message& message : row.messages) {
      for (const String& name : message.sent) {
        // Guards the index in case a row lists fewer saved names than were sent.
        if (i < row.saved.size()) {
          EXPECT_EQ(files.at(row.saved[i]), ToUtf8(name));
        }
        ++i;
      }
      others += message.madeAfter.size();
    }
    // An exact count catches files the name checks would miss, such as a temporary one left
    // behind.
    EXPECT_EQ(files.size(), row.existing.size() + others + row.saved.size());  // no temporary
  }
}

TEST(IdAttachmentSinkTest, AbandonedOrUncommittedFilesAreRemoved) {
  TempFolder folder;
  {
    // The inner scope destroys the sink before the last check, because its destructor has to
    // remove what was not committed.
    TIdAttachmentFolderSink sink(folder.Path());
    Write(sink, u"a.bin", "kept");
    sink.Commit();
    Write(sink, u"b.bin", "abandoned");
    sink.Open(u"c.bin", TIdHeaderList()).Write("open", 4);  // a write cut short
    EXPECT_EQ(folder.Files().size(), 3u);                   // a.bin and two temporary files
    // Must drop both the closed "b.bin" and the still open "c.bin", yet leave "a.bin", which an
    // earlier commit made final.
    sink.Abandon();
    EXPECT_EQ(folder.Files(), (std::map<std::string, std::string>{{"a.bin", "kept"}}));
    Write(sink, u"d.bin", "never committed");
  }
  EXPECT_EQ(folder.Files(), (std::map<std::string, std::string>{{"a.bin", "kept"}}));
}

TEST(IdAttachmentSinkTest, AFolderThatIsNoneIsAnError) {
  TempFolder folder;
  // Creating the sink on a missing folder must not throw; the error belongs to the first Open,
  // inside the try block.
  TIdAttachmentFolderSink sink(folder.Path() + "/missing");
  try {
    sink.Open(u"a.bin", TIdHeaderList());
    // Reached only if Open returns normally, which would otherwise let the test pass without any
    // error.
    FAIL() << "no error";
  } catch (const EIdException& error) {
    EXPECT_STREQ(error.what(), "Cannot create file: No such file or directory");
  }
}

}  // namespace
