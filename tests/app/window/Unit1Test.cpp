// The main window, offscreen: layout, anchors, focus order, masking, font, and the click with the
// count operation replaced (tests/app/realserver counts for real).
#include "Unit1.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <stdexcept>

#include "Application.h"
#include "BoxCloser.h"
#include "InboxCountDouble.h"
#include "ShowForm.h"
#include "platform/core/IdExceptions.h"

using namespace idimap;

namespace {

// A control's name and its rectangle as geometry() gives it: x, y, width and height, relative to
// the parent widget.
struct Expected {
  const char* name;
  QRect rect;
};

// The five controls by name, in their order of creation.
QWidget* Control(TForm1& form, const char* name) {
  const QString n = QString::fromLatin1(name);
  if (n == u"Label1") return form.Label1;
  if (n == u"Label2") return form.Label2;
  if (n == u"MessageCountButton") return form.MessageCountButton;
  if (n == u"UserNameEdit") return form.UserNameEdit;
  // Any name other than the four above ends here, so a further control needs its own line before
  // this one.
  return form.PasswordEdit;
}

// EXPECT rather than ASSERT lets the loop go on, so one run reports each misplaced control, and
// the trace tells which one it was.
void ExpectPlaces(TForm1& form, const std::vector<Expected>& places) {
  for (const Expected& e : places) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(Control(form, e.name)->geometry(), e.rect);
  }
}

// Resizes the client area of a shown window and waits until the window has taken the size.
void ResizeClient(TForm1& form, int width, int height) {
  form.resize(width, height);
  // The window may take a new size only after some events, so the size is polled while the event
  // loop runs. A failed ASSERT leaves just this helper; the calling test goes on with the old size
  // and then fails on the places.
  ASSERT_TRUE(QTest::qWaitFor([&] { return form.size() == QSize(width, height); }));
  // Delivers what the size change left in the queue, so the geometry read next is the settled one.
  QCoreApplication::processEvents();
}

// --- Layout -----------------------------------------------------------------------------------

TEST(Form1Layout, ControlsStandWhereTheyWereDesigned) {
  TForm1 form;
  // The form is not shown in this test, so these are the values it has straight after
  // construction. The right margin is 451 - (266 + 177) = 8 pixels, the same as the left one.
  EXPECT_EQ(form.windowTitle(), "Form1");
  EXPECT_EQ(form.size(), QSize(451, 56));
  ExpectPlaces(form, {{"Label1", {8, 8, 64, 13}},
                      {"Label2", {137, 8, 57, 13}},
                      {"MessageCountButton", {266, 25, 177, 25}},
                      {"UserNameEdit", {8, 27, 121, 21}},
                      {"PasswordEdit", {137, 27, 121, 21}}});
  EXPECT_EQ(form.Label1->text(), "User name:");
  EXPECT_EQ(form.Label2->text(), "Password:");
  EXPECT_EQ(form.MessageCountButton->text(), "Get Inbox message count");
  EXPECT_EQ(form.UserNameEdit->text(), "");
  EXPECT_EQ(form.PasswordEdit->text(), "");
}

// A client size and the rectangles expected of the controls once the window has it.
struct ResizeCase {
  QSize client;
  std::vector<Expected> places;
};

// Each ResizeCase runs as a test of its own with a new form, so no case starts from the size
// another one left behind.
class Form1Anchors : public ::testing::TestWithParam<ResizeCase> {};

// The user-name box stretches with the window; the password label, the password box and the
// button keep 257, 193 and 8 pixels to the right edge; nothing follows the bottom edge.
TEST_P(Form1Anchors, ResizingKeepsTheAnchoredDistances) {
  TForm1 form;
  // The window has to be shown before ResizeClient, which waits for a shown window to take the
  // size.
  ShowAndActivate(form);
  ResizeClient(form, GetParam().client.width(), GetParam().client.height());
  ExpectPlaces(form, GetParam().places);
}

// The expected places follow from the designed width of 451. At 651 the difference is +200: the
// password label and box move from 137 to 337, the button from 266 to 466, and the user-name box
// widens from 121 to 321. At 400 it is -51, giving 86, 215 and 70. At 300 it is -151: 137 becomes
// -14, and the width of 121 would be -30 but stops at 0. The last case asks for the size the form
// already has and must change nothing.
INSTANTIATE_TEST_SUITE_P(Sizes, Form1Anchors,
                         ::testing::Values(ResizeCase{{651, 56},
                                                      {{"Label1", {8, 8, 64, 13}},
                                                       {"Label2", {337, 8, 57, 13}},
                                                       {"MessageCountButton", {466, 25, 177, 25}},
                                                       {"UserNameEdit", {8, 27, 321, 21}},
                                                       {"PasswordEdit", {337, 27, 121, 21}}}},
                                           ResizeCase{{400, 120},
                                                      {{"Label1", {8, 8, 64, 13}},
                                                       {"Label2", {86, 8, 57, 13}},
                                                       {"MessageCountButton", {215, 25, 177, 25}},
                                                       {"UserNameEdit", {8, 27, 70, 21}},
                                                       {"PasswordEdit", {86, 27, 121, 21}}}},
                                           // Narrower than the fixed distances allow: the user-name
                                           // box shrinks to nothing instead of turning inside out.
                                           ResizeCase{{300, 56},
                                                      {{"Label1", {8, 8, 64, 13}},
                                                       {"Label2", {-14, 8, 57, 13}},
                                                       {"MessageCountButton", {115, 25, 177, 25}},
                                                       {"UserNameEdit", {8, 27, 0, 21}},
                                                       {"PasswordEdit", {-14, 27, 121, 21}}}},
                                           ResizeCase{{451, 56},
                                                      {{"Label1", {8, 8, 64, 13}},
                                                       {"Label2", {137, 8, 57, 13}},
                                                       {"MessageCountButton", {266, 25, 177, 25}},
                                                       {"UserNameEdit", {8, 27, 121, 21}},
                                                       {"PasswordEdit", {137, 27, 121, 21}}}}));

TEST(Form1Layout, OpensCentredOnTheScreen) {
  TForm1 form;
  ShowAndActivate(form);
  const QRect screen = form.screen()->geometry();
  // manhattanLength() adds the horizontal and the vertical offset, so both together may be off by
  // one pixel. That much can come from QRect::center(), which rounds to whole pixels.
  EXPECT_LE((form.geometry().center() - screen.center()).manhattanLength(), 1)
      << "window centre " << form.geometry().center().x() << "," << form.geometry().center().y();
}

TEST(Form1Layout, FontIsTahomaEightPointWithBoldLabels) {
  TForm1 form;
  // The family can be checked only where the font file is installed. QFontInfo tells which font is
  // really used, while font() tells what was asked for, so without the file only the requested
  // size is compared.
  if (QFile::exists("/usr/share/wine/fonts/tahoma.ttf")) {
    EXPECT_EQ(QFontInfo(form.font()).family(), "Tahoma");
    // Eight points at 96 dots per inch are 8 * 96 / 72 = 10.67 pixels, rounded to 11. pixelSize()
    // is -1 for a font set in points, so this also requires the size to be set in pixels.
    EXPECT_EQ(form.font().pixelSize(), 11);
    EXPECT_EQ(QFontInfo(form.Label1->font()).family(), "Tahoma");
  } else {
    EXPECT_EQ(form.font().pointSize(), 8);
  }
  EXPECT_TRUE(form.Label1->font().bold());
  EXPECT_TRUE(form.Label2->font().bold());
  for (QWidget* w :
       {static_cast<QWidget*>(form.MessageCountButton), static_cast<QWidget*>(form.UserNameEdit),
        static_cast<QWidget*>(form.PasswordEdit)}) {
    EXPECT_FALSE(w->font().bold());
    // Equality with the form's font shows that bold belongs to the labels alone and has not
    // reached the form or the input controls.
    EXPECT_EQ(w->font(), form.font());
  }
  // The captions fit their labels; a larger default font cuts off the colon of "User name:".
  for (QLabel* label : {form.Label1, form.Label2}) {
    SCOPED_TRACE(label->text().toStdString());
    EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), label->width());
  }
}

// --- Keyboard ---------------------------------------------------------------------------------

TEST(Form1Keyboard, TabMovesUserNamePasswordButtonAndRound) {
  TForm1 form;
  ShowAndActivate(form);
  EXPECT_EQ(QApplication::focusWidget(), form.UserNameEdit);
  // The list starts with the second stop because the user-name box already has the focus; the
  // third Tab must wrap round to it.
  const std::vector<QWidget*> order = {form.PasswordEdit, form.MessageCountButton,
                                       form.UserNameEdit};
  for (QWidget* next : order) {
    // The key goes to whichever widget has the focus now, as a real key press would, so each step
    // depends on the one before.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), next) << next->metaObject()->className();
  }
  // Backwards from the first stop has to wrap to the last one.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
  EXPECT_EQ(QApplication::focusWidget(), form.MessageCountButton);
  EXPECT_EQ(form.Label1->focusPolicy(), Qt::NoFocus);
  EXPECT_EQ(form.Label2->focusPolicy(), Qt::NoFocus);
}

TEST(Form1Keyboard, PasswordBoxShowsOnlyMaskCharacters) {
  TForm1 form;
  ShowAndActivate(form);
  QTest::keyClicks(form.UserNameEdit, "alice");
  QTest::keyClicks(form.PasswordEdit, "s3cret!");
  EXPECT_EQ(form.UserNameEdit->displayText(), "alice");
  EXPECT_EQ(form.PasswordEdit->text(), "s3cret!");
  const QString shown = form.PasswordEdit->displayText();
  // This has to be an ASSERT, since front() below may not be called on an empty string.
  ASSERT_EQ(shown.size(), 7);
  // The mask character depends on the style, so it is not spelled out: the seven characters must
  // be equal, and that character must not occur in the password.
  EXPECT_EQ(shown, QString(7, shown.front()));
  EXPECT_FALSE(QString("s3cret!").contains(shown.front()));
}

// --- The click, with the count replaced -------------------------------------------------------

class Form1CountClick : public ::testing::Test {
 protected:
  // The answer and the log outlive a test, so they are cleared before the form can be clicked.
  void SetUp() override {
    countdouble::Reset();
    ShowAndActivate(form_);
  }
  // Drops the stored answer, so a function set here cannot run in a later test.
  void TearDown() override { countdouble::Reset(); }

  SeenBox Click() { return ClickForOneBox(form_.MessageCountButton); }

  // New for each test, but shared by the rows of a test's loop, so each row has to set what it
  // relies on.
  TForm1 form_;
};

TEST_F(Form1CountClick, CountsWithTheTypedUserNameAndPasswordUnchanged) {
  struct Row {
    QString user;
    QString password;
    String userSent;
    String passwordSent;
  } rows[] = {
      {"alice", "secret", u"alice", u"secret"},
      {" bob ", " two words ", u" bob ", u" two words "},  // no trimming
      {"jürgen@example.org", "pässwörd€", u"jürgen@example.org", u"pässwörd€"},
      {"", "", u"", u""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.user.toStdString());
    // Empties the log for each row, so that exactly one call is expected and entry 0 belongs to
    // this row's click.
    countdouble::Reset();
    form_.UserNameEdit->setText(row.user);
    form_.PasswordEdit->setText(row.password);
    Click();
    // Stops the test before the indexing below if the click made no call; two calls for one click
    // fail as well.
    ASSERT_EQ(countdouble::Calls().size(), 1u);
    EXPECT_EQ(countdouble::Calls()[0].userName, row.userSent);
    EXPECT_EQ(countdouble::Calls()[0].password, row.passwordSent);
    // The wait cursor must be up while the count runs; the tests below check that it is gone once
    // the box shows.
    EXPECT_TRUE(countdouble::Calls()[0].waitCursorShown);
  }
}

TEST_F(Form1CountClick, ShowsTheCountInABoxCaptionedWithTheTitle) {
  // The last value is the largest an int32_t holds, so the number must reach the text without
  // wrapping or digit grouping.
  for (const int32_t count : {0, 1, 1234, 2147483647}) {
    SCOPED_TRACE(count);
    countdouble::Answer([count] { return count; });
    const SeenBox box = Click();
    EXPECT_EQ(box.icon, QMessageBox::NoIcon);
    EXPECT_EQ(box.text, "Total count of messages in inbox: " + QString::number(count));
    EXPECT_EQ(box.title, "test_app");
    EXPECT_EQ(box.buttons, QMessageBox::Ok);
    EXPECT_EQ(box.buttonCount, 1);
    EXPECT_TRUE(box.modal);
    EXPECT_FALSE(box.waitCursorShown);
    // overrideCursor() is null only when the stack of override cursors is empty, so each one set
    // during the click has been taken back.
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
  }
}

TEST_F(Form1CountClick, ShowsWhatTheCountRaisesAndStaysUsable) {
  struct Row {
    // The lambdas below state their return type because a body that only throws would deduce void,
    // which does not convert to this type.
    std::function<int32_t()> raise;
    // Texts ending in a letter get a full stop in the box; the one ending in a line break is shown
    // as it is.
    QString shown;
  } rows[] = {
      {[]() -> int32_t { throw EIdSocketError(111, u"Socket Error # 111\r\nConnection refused"); },
       "Socket Error # 111\r\nConnection refused."},
      {[]() -> int32_t {
         throw EIdException(u"[AUTHENTICATIONFAILED] Authentication failed.\r\n");
       },
       "[AUTHENTICATIONFAILED] Authentication failed.\r\n"},
      {[]() -> int32_t { throw std::runtime_error("out of memory"); }, "out of memory."},
  };
  // Set once before the loop, so the checks inside show that the entries survive one failure after
  // another.
  form_.UserNameEdit->setText("alice");
  form_.PasswordEdit->setText("wrong");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.shown.toStdString());
    countdouble::Answer(row.raise);
    const SeenBox box = Click();
    EXPECT_EQ(box.icon, QMessageBox::Critical);
    EXPECT_EQ(box.text, row.shown);
    EXPECT_EQ(box.title, "test_app");
    EXPECT_FALSE(box.waitCursorShown);
    // The count left by an exception here, so the cursor has to be restored on that path too.
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    EXPECT_TRUE(form_.isVisible());
    EXPECT_EQ(form_.UserNameEdit->text(), "alice");
    EXPECT_EQ(form_.PasswordEdit->text(), "wrong");
  }
  // The next click counts again.
  countdouble::Answer([] { return 3; });
  EXPECT_EQ(Click().text, "Total count of messages in inbox: 3");
}

}  // namespace
