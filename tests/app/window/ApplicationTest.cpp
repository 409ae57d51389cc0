// The application object: the title rule, the error box and its full-stop rule, and the last
// resort for exceptions that leave any event handler.
#include "Application.h"

#include <gtest/gtest.h>

#include <QEvent>
#include <stdexcept>

#include "BoxCloser.h"
#include "platform/core/IdExceptions.h"

using namespace idimap;

namespace {

// The name is cut at the first dot, then all but the first letter are lowered: "INBOX.EXE" gives
// "INBOX", then "Inbox". With nothing before the dot, as in ".hidden", the title is empty.
TEST(ApplicationTitle, IsTheFileNameBeforeTheFirstDotWithTheRestInLowerCase) {
  struct Row {
    QString fileName;
    QString title;
  } rows[] = {
      {"Inbox", "Inbox"},
      {"InboxCounter", "Inboxcounter"},
      {"INBOX.EXE", "Inbox"},
      {"inbox", "inbox"},  // the first letter keeps its case
      {"Project1.exe", "Project1"},
      {"mail.count.bin", "mail"},
      {"MAIL-COUNT_2", "Mail-count_2"},
      {"ÉCOLE.exe", "École"},
      {".hidden", ""},
      {"", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fileName.toStdString());
    EXPECT_EQ(TitleFromFileName(row.fileName), row.title);
  }
}

TEST(ApplicationTitle, ComesFromTheRunningExecutable) {
  EXPECT_EQ(Application()->Title(), "test_app");
}

// The last character decides: a full stop is added only if its code is above 46, the dot's own. So
// "/" (47) gets one, while "-" (45), ")" (41), a space and a line feed do not, and an empty
// message stays empty.
TEST(ErrorBox, ShowsTheMessageWithAFullStopWhenItEndsAboveTheDot) {
  struct Row {
    String message;
    QString shown;
  } rows[] = {
      {u"Connection refused", "Connection refused."},  // a letter
      {u"Connection Closed Gracefully.", "Connection Closed Gracefully."},
      {u"Authentication failed.\r\n", "Authentication failed.\r\n"},  // a line break
      {u"", ""},
      {u"code 7", "code 7."},  // "7" is above "."
      {u"a/b", "a/b."},        // "/" is the code after "."
      {u"-", "-"},             // "-" is the code before "."
      {u"(0.001 secs)", "(0.001 secs)"},
      {u"ends in a space ", "ends in a space "},
      {u"Größe ü", "Größe ü."},
      {u"<b>not markup</b>", "<b>not markup</b>."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.shown.toStdString());
    // A new closer for each row keeps the count of boxes to that row alone.
    BoxCloser closer;
    Application()->ShowException(EIdException(row.message));
    ASSERT_EQ(closer.boxes.size(), 1u);
    const SeenBox& box = closer.boxes[0];
    EXPECT_EQ(box.text, row.shown);
    EXPECT_EQ(box.icon, QMessageBox::Critical);
    EXPECT_EQ(box.title, "test_app");
    EXPECT_EQ(box.buttons, QMessageBox::Ok);
    EXPECT_EQ(box.buttonCount, 1);
    EXPECT_TRUE(box.modal);
  }
}

// The text comes from what(), and the full-stop rule applies to it as well.
TEST(ErrorBox, ShowsOtherExceptionsByTheirWhat) {
  BoxCloser closer;
  Application()->ShowException(std::runtime_error("disk full"));
  ASSERT_EQ(closer.boxes.size(), 1u);
  EXPECT_EQ(closer.boxes[0].text, "disk full.");
}

// An object whose event handler fails.
class Failing : public QObject {
 public:
  // Throws for QEvent::User alone; other events take the normal path.
  bool event(QEvent* e) override {
    if (e->type() == QEvent::User) throw EIdException(u"Handler failed");
    return QObject::event(e);
  }
};

TEST(ErrorBox, CatchesWhatLeavesAnyEventHandler) {
  Failing failing;
  BoxCloser closer;
  QEvent event(QEvent::User);
  // sendEvent() delivers at once through the application object's notify(), so the exception has
  // been caught and its box closed by the time it returns.
  QCoreApplication::sendEvent(&failing, &event);
  ASSERT_EQ(closer.boxes.size(), 1u);
  EXPECT_EQ(closer.boxes[0].text, "Handler failed.");
  EXPECT_EQ(closer.boxes[0].icon, QMessageBox::Critical);
}

}  // namespace
