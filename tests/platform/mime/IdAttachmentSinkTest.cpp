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

// The name is what follows the last "/" or "\", whatever the platform. Control characters are
// dropped, then leading dots and blanks, so ". .. .hidden" becomes "hidden". If nothing is left,
// the number passed in forms the name. Long names are cut by UTF-8 length at a character border:
// 150 two-byte characters shrink to 100.
TEST(IdAttachmentSinkTest, SafeNamesNeverLeaveTheFolder) {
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
      {String(150, u'\u00e9'), String(100, u'\u00e9')},  // 200 bytes of UTF-8
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(ToUtf8(row.given));
    EXPECT_EQ(SafeAttachmentFileName(row.given, 7), row.safe);
  }
}

// Saves one attachment in the order the sink expects: open, write, close. The stream is borrowed
// from the sink and not used after Close. The file stays provisional until the caller commits.
void Write(TIdAttachmentSink& sink, const String& name, const std::string& bytes) {
  TStream& stream = sink.Open(name, TIdHeaderList());
  stream.Write(bytes.data(), bytes.size());
  sink.Close();
}

TEST(IdAttachmentSinkTest, ATakenNameGetsANumberAndNothingIsReplaced) {
  TempFolder folder;
  // The temporary stream closes at the end of this statement, so the file is complete on disk
  // before the sink looks for a free name.
  std::ofstream(folder.Path() + "/report.pdf") << "someone else's";
  TIdAttachmentFolderSink sink(folder.Path());
  Write(sink, u"report.pdf", "one");
  // "report.pdf" and "report (2).pdf" are both taken by now, so the count goes on to 3. The number
  // stands before the extension, or at the end when there is none, as with "notes".
  Write(sink, u"report.pdf", "two");
  Write(sink, u"notes", "three");
  // An attachment without bytes still becomes a file and takes a name.
  Write(sink, u"notes", "");
  sink.Commit();
  EXPECT_EQ(sink.Saved(),
            (std::vector<std::string>{"report (2).pdf", "report (3).pdf", "notes", "notes (2)"}));
  EXPECT_EQ(folder.Files(), (std::map<std::string, std::string>{{"report.pdf", "someone else's"},
                                                                {"report (2).pdf", "one"},
                                                                {"report (3).pdf", "two"},
                                                                {"notes", "three"},
                                                                {"notes (2)", ""}}));
}

TEST(IdAttachmentSinkTest, AbandonedOrUncommittedFilesAreRemoved) {
  TempFolder folder;
  {
    TIdAttachmentFolderSink sink(folder.Path());
    Write(sink, u"a.bin", "kept");
    sink.Commit();
    Write(sink, u"b.bin", "abandoned");
    // Left without Close on purpose, so Abandon meets one finished and one open file.
    sink.Open(u"c.bin", TIdHeaderList()).Write("open", 4);  // a write cut short
    EXPECT_EQ(folder.Files().size(), 3u);                   // a.bin and two temporary files
    // Removes both temporary files but not a.bin, which an earlier Commit made permanent. The sink
    // can be used again afterwards.
    sink.Abandon();
    EXPECT_EQ(folder.Files(), (std::map<std::string, std::string>{{"a.bin", "kept"}}));
    // Closed but not committed; leaving the block destroys the sink, and its destructor removes
    // the file.
    Write(sink, u"d.bin", "never committed");
  }
  EXPECT_EQ(folder.Files(), (std::map<std::string, std::string>{{"a.bin", "kept"}}));
}

TEST(IdAttachmentSinkTest, AFolderThatIsNoneIsAnError) {
  TempFolder folder;
  // Constructing the sink does not check the folder, so this stands outside the try; the error
  // appears on the first Open.
  TIdAttachmentFolderSink sink(folder.Path() + "/missing");
  try {
    sink.Open(u"a.bin", TIdHeaderList());
    FAIL() << "no error";
  } catch (const EIdException& error) {
    EXPECT_STREQ(error.what(), "Cannot create file: No such file or directory");
  }
}

}  // namespace
