// The main window, offscreen: layout, anchors, focus order, masking, font, and the click with a
// real count against the private Dovecot.
#include "Unit1.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <atomic>
#include <memory>

#include "Application.h"
#include "BoxCloser.h"
#include "InboxCount.h"
#include "support/DovecotFixture.h"
#include "support/TlsRecordingProxy.h"

using idtest::DovecotFixture;

namespace {

// One row of a layout table: Control() turns the name into a widget and ExpectPlaces() compares
// the rectangle with its geometry(), so the numbers are x, y, width and height inside the form.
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
  // A name that matches none of the four above ends here as well, so the names in the tables must
  // be spelled exactly like the members.
  return form.PasswordEdit;
}

// Uses EXPECT, not ASSERT, so one misplaced control does not hide the others; the trace puts the
// control's name into the failure message.
void ExpectPlaces(TForm1& form, const std::vector<Expected>& places) {
  for (const Expected& e : places) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(Control(form, e.name)->geometry(), e.rect);
  }
}

// Focus and key tests need an active window, since QApplication::focusWidget() is null without
// one. A failed ASSERT leaves only this helper, which has to return void for that, and the calling
// test goes on with its next line.
void ShowAndActivate(TForm1& form) {
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  form.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
}

// Resizes the client area of a shown window and waits until the window has taken the size.
void ResizeClient(TForm1& form, int width, int height) {
  form.resize(width, height);
  // A shown window may get its new size only after the window system has answered, so the geometry
  // must not be read straight after resize(). The processEvents() call then delivers what is still
  // queued before the caller measures the controls.
  ASSERT_TRUE(QTest::qWaitFor([&] { return form.size() == QSize(width, height); }));
  QCoreApplication::processEvents();
}

// --- Layout -----------------------------------------------------------------------------------

TEST(Form1Layout, ControlsStandWhereTheyWereDesigned) {
  TForm1 form;
  EXPECT_EQ(form.windowTitle(), "Form1");
  // The width fits the button's place: it starts at 266 and is 177 wide, so it ends at 443 and
  // leaves the 8 pixels to the right edge that the anchor test relies on.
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

// One parameter of Form1Anchors: the client size to give the window and the places all five
// controls must then have.
struct ResizeCase {
  QSize client;
  std::vector<Expected> places;
};

class Form1Anchors : public ::testing::TestWithParam<ResizeCase> {};

// The user-name box stretches with the window; the password label, the password box and the
// button keep 257, 193 and 8 pixels to the right edge; nothing follows the bottom edge.
TEST_P(Form1Anchors, ResizingKeepsTheAnchoredDistances) {
  // Each case starts from a new form at its designed 451 by 56, so no case depends on the size an
  // earlier one left behind.
  TForm1 form;
  ShowAndActivate(form);
  ResizeClient(form, GetParam().client.width(), GetParam().client.height());
  ExpectPlaces(form, GetParam().places);
}

// The expected numbers are the designed ones moved by the change in width. At 651 the window is
// 200 wider: the password box goes from 137 to 337 and the user-name box grows from 121 to 321. At
// 400 it is 51 narrower, giving 86 and 70, and the height of 120 moves nothing. At 300 it is 151
// narrower: 121 - 151 would be -30, so the width stops at 0, while the password box still moves to
// 137 - 151 = -14. The last case asks for the designed size and must change nothing.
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
  // manhattanLength() adds the horizontal and vertical offsets, so the centre may be one pixel off
  // on one axis but not on both. That leaves room for rounding, as an odd width such as 451 has no
  // exact half.
  EXPECT_LE((form.geometry().center() - screen.center()).manhattanLength(), 1)
      << "window centre " << form.geometry().center().x() << "," << form.geometry().center().y();
}

TEST(Form1Layout, FontIsTahomaEightPointWithBoldLabels) {
  TForm1 form;
  // What can be checked depends on whether the font file is installed. QFontInfo reports the font
  // really in use, while form.font() would only repeat the family asked for.
  if (QFile::exists("/usr/share/wine/fonts/tahoma.ttf")) {
    EXPECT_EQ(QFontInfo(form.font()).family(), "Tahoma");
    // Eight points at 96 dots per inch are 8 * 96 / 72 = 10.67, rounded to 11 pixels. QFont gives
    // -1 for pixelSize() when the size was set in points, and the reverse, so each branch asks in
    // its own unit.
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
    // Equality with the form's font shows that the bold of the labels has not spread to the other
    // controls and that they use the same family and size.
    EXPECT_EQ(w->font(), form.font());
  }
  // The captions fit their labels; a larger default font cuts off the colon of "User name:".
  for (QLabel* label : {form.Label1, form.Label2}) {
    SCOPED_TRACE(label->text().toStdString());
    // Measured with the label's own bold font, which usually runs wider than the form's plain one.
    EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), label->width());
  }
}

// --- Keyboard ---------------------------------------------------------------------------------

TEST(Form1Keyboard, TabMovesUserNamePasswordButtonAndRound) {
  TForm1 form;
  ShowAndActivate(form);
  EXPECT_EQ(QApplication::focusWidget(), form.UserNameEdit);
  // Starts after the user-name box, which has the focus when the window opens, and ends with it,
  // so the loop also proves that Tab wraps round.
  const std::vector<QWidget*> order = {form.PasswordEdit, form.MessageCountButton,
                                       form.UserNameEdit};
  for (QWidget* next : order) {
    // The key goes to whichever widget has the focus now, so each step starts where the last one
    // ended.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), next) << next->metaObject()->className();
  }
  // Focus is back on the user-name box here, so going backwards must wrap to the last stop, the
  // button.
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
  // Has to be an ASSERT: front() below must not be called on an empty string.
  ASSERT_EQ(shown.size(), 7);
  // All seven characters must be the same one, and the next check makes sure that it does not come
  // from the password itself.
  EXPECT_EQ(shown, QString(7, shown.front()));
  EXPECT_FALSE(QString("s3cret!").contains(shown.front()));
}

// --- The click, with a real count -------------------------------------------------------------

class Form1Click : public ::testing::Test {
 protected:
  // Runs once for the suite, so its tests share one server and its mailboxes. Without Dovecot
  // server_ stays null, which is why SetUp() begins with ID_REQUIRE_DOVECOT(). The user "empty"
  // gets no messages and supplies the count of 0.
  static void SetUpTestSuite() {
    if (!DovecotFixture::Available()) return;
    DovecotFixture::Options options;
    options.users = {{"alice", "secret"}, {"empty", "e-pass"}, {"big", "b-pass"}};
    server_ = std::make_unique<DovecotFixture>(options);
    server_->Start();
    server_->AddMessages("alice", 3);
    server_->AddMessages("big", 1234);
    server_->TrustCaForProcess();
  }
  // Ends the server with the suite instead of leaving it to the destruction of statics at program
  // exit.
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    ID_REQUIRE_DOVECOT();
    // The form is given no host by the test, so this stops it before any click if ServerHost names
    // another machine than the one the fixture serves.
    ASSERT_EQ(QString::fromUtf16(ServerHost), "localhost");
    ShowAndActivate(form_);
  }

  // keyClicks() adds to what a box already holds, so both are cleared first; the table test types
  // row after row into the same form. Empty arguments leave the boxes empty.
  void Type(const QString& user, const QString& password) {
    form_.UserNameEdit->clear();
    form_.PasswordEdit->clear();
    QTest::keyClicks(form_.UserNameEdit, user);
    QTest::keyClicks(form_.PasswordEdit, password);
  }

  // Clicks the button and gives the one box that the click showed.
  SeenBox Click() {
    // Must exist before the click: the modal box keeps mouseClick() from returning, and only the
    // closer's timer, running in the box's own event loop, ends it.
    BoxCloser closer;
    QTest::mouseClick(form_.MessageCountButton, Qt::LeftButton);
    EXPECT_EQ(closer.boxes.size(), 1u);
    return closer.boxes.empty() ? SeenBox{} : closer.boxes.front();
  }

  static std::unique_ptr<DovecotFixture> server_;
  // googletest builds a new fixture object for each test, so every test gets its own form although
  // the server is shared.
  TForm1 form_;
};

std::unique_ptr<DovecotFixture> Form1Click::server_;

TEST_F(Form1Click, ShowsTheCountOrTheErrorInABoxCaptionedWithTheTitle) {
  struct Row {
    const char* user;
    const char* password;
    QMessageBox::Icon icon;
    QString text;
  } rows[] = {
      {"alice", "secret", QMessageBox::NoIcon, "Total count of messages in inbox: 3"},
      {"empty", "e-pass", QMessageBox::NoIcon, "Total count of messages in inbox: 0"},
      {"big", "b-pass", QMessageBox::NoIcon, "Total count of messages in inbox: 1234"},
      // Ends in a line break, so no full stop is added.
      {"alice", "wrong", QMessageBox::Critical,
       "[AUTHENTICATIONFAILED] Authentication failed.\r\n"},
      {"", "", QMessageBox::Critical, "Error in IMAP command received by server.\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.user) + " / " + row.password);
    Type(row.user, row.password);
    const SeenBox box = Click();
    EXPECT_EQ(box.icon, row.icon);
    EXPECT_EQ(box.text, row.text);
    // The title is taken from the running executable's name, so this expectation holds only in a
    // program built as test_app.
    EXPECT_EQ(box.title, "test_app");
    EXPECT_EQ(box.buttons, QMessageBox::Ok);
    EXPECT_EQ(box.buttonCount, 1);
    EXPECT_TRUE(box.modal);
    EXPECT_FALSE(box.waitCursorShown);
  }
}

TEST_F(Form1Click, WindowStaysUsableAfterAnError) {
  Type("alice", "wrong");
  EXPECT_EQ(Click().icon, QMessageBox::Critical);
  EXPECT_TRUE(form_.isVisible());
  EXPECT_EQ(form_.UserNameEdit->text(), "alice");
  EXPECT_EQ(form_.PasswordEdit->text(), "wrong");
  EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);

  // The user comes back to the window and corrects the password.
  form_.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&form_));
  QTest::mouseClick(form_.PasswordEdit, Qt::LeftButton);
  // Selects the wrong password so that typing replaces it; otherwise the box would hold both.
  form_.PasswordEdit->selectAll();
  QTest::keyClicks(form_.PasswordEdit, "secret");
  QTest::keyClick(form_.PasswordEdit, Qt::Key_Tab);
  // The Space below is sent straight to the button, so only this check proves that Tab had brought
  // the focus there.
  ASSERT_EQ(QApplication::focusWidget(), form_.MessageCountButton);
  // Made here rather than through Click(), which would press the button with the mouse.
  BoxCloser closer;
  QTest::keyClick(form_.MessageCountButton, Qt::Key_Space);
  ASSERT_EQ(closer.boxes.size(), 1u);
  EXPECT_EQ(closer.boxes[0].text, "Total count of messages in inbox: 3");
}

// The count runs through a recording proxy (Dovecot's own TLS listener moves to port 1993), so
// that the window's state can be looked at while the count is under way: the proxy's thread
// reads the cursor when the LOGIN arrives, while the window's thread waits for the answer.
class Form1WhileCounting : public ::testing::Test {
 protected:
  void SetUp() override {
    ID_REQUIRE_DOVECOT();
    DovecotFixture::Options options;
    options.port = 1993;
    options.imapPort = 1143;
    options.users = {{"alice", "secret"}};
    server_ = std::make_unique<DovecotFixture>(options);
    server_->Start();
    server_->TrustCaForProcess();
    // The proxy shows the client the server's own certificate, so the trust set up above covers it
    // too. The files lie in the server's directory, hence the server is started first.
    proxy_ = std::make_unique<TlsRecordingProxy>(TlsRecordingProxy::Options{
        .certFile = server_->Dir() + "/server.pem",
        .keyFile = server_->Dir() + "/server.key",
        .upstreamPort = server_->ImapPort(),
    });
    proxy_->Start();
  }

  // Members are destroyed in reverse order, so the proxy goes before the server it forwards to.
  std::unique_ptr<DovecotFixture> server_;
  std::unique_ptr<TlsRecordingProxy> proxy_;
};

TEST_F(Form1WhileCounting, ShowsTheWaitCursor) {
  // Atomic because the proxy's thread writes it and the test's thread reads it. The -1 means that
  // no LOGIN came by, which stays distinct from an arrow cursor, whose value is 0.
  std::atomic<int> shapeAtLogin{-1};
  // Set before the click, since the LOGIN passes while mouseClick() is still running.
  proxy_->SetHook([&](const std::string& line) {
    if (line.find(" LOGIN ") != std::string::npos) {
      const QCursor* cursor = QGuiApplication::overrideCursor();
      shapeAtLogin = cursor == nullptr ? Qt::ArrowCursor : cursor->shape();
    }
    return TlsRecordingProxy::Answer{};
  });
  TForm1 form;
  ShowAndActivate(form);
  QTest::keyClicks(form.UserNameEdit, "alice");
  QTest::keyClicks(form.PasswordEdit, "secret");
  BoxCloser closer;
  QTest::mouseClick(form.MessageCountButton, Qt::LeftButton);
  ASSERT_EQ(closer.boxes.size(), 1u);
  EXPECT_EQ(closer.boxes[0].text, "Total count of messages in inbox: 0");
  EXPECT_EQ(shapeAtLogin, Qt::WaitCursor);
  // The cursor must be back to normal already while the box is up, not just after it closes.
  EXPECT_FALSE(closer.boxes[0].waitCursorShown);
  EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
}

// No server runs here: the connection to localhost:993 is refused.
TEST(Form1ClickWithoutServer, ShowsTheSocketErrorWithAFullStop) {
  TForm1 form;
  ShowAndActivate(form);
  QTest::keyClicks(form.UserNameEdit, "alice");
  QTest::keyClicks(form.PasswordEdit, "secret");
  BoxCloser closer;
  QTest::mouseClick(form.MessageCountButton, Qt::LeftButton);
  ASSERT_EQ(closer.boxes.size(), 1u);
  EXPECT_EQ(closer.boxes[0].icon, QMessageBox::Critical);
  // 111 is the Linux number for a refused connection. The system's text ends in "d", so the error
  // box adds the full stop.
  EXPECT_EQ(closer.boxes[0].text, "Socket Error # 111\r\nConnection refused.");
  EXPECT_EQ(closer.boxes[0].title, "test_app");
}

}  // namespace
