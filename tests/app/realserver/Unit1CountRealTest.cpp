// The main window, offscreen, with the real count against the private Dovecot: the click shows
// the count or the server's error, the wait cursor while the count runs, the socket error when
// no server answers.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <atomic>
#include <memory>

#include "Application.h"
#include "BoxCloser.h"
#include "InboxCount.h"
#include "ShowForm.h"
#include "Unit1.h"
#include "support/DovecotFixture.h"
#include "support/TlsRecordingProxy.h"

using namespace idimap;

using idtest::DovecotFixture;

namespace {

// --- The click, with a real count -------------------------------------------------------------

class Form1Click : public ::testing::Test {
 protected:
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
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    ID_REQUIRE_DOVECOT();
    ASSERT_EQ(QString::fromUtf16(ServerHost), "localhost");
    ShowAndActivate(form_);
  }

  void Type(const QString& user, const QString& password) {
    form_.UserNameEdit->clear();
    form_.PasswordEdit->clear();
    QTest::keyClicks(form_.UserNameEdit, user);
    QTest::keyClicks(form_.PasswordEdit, password);
  }

  SeenBox Click() { return ClickForOneBox(form_.MessageCountButton); }

  static std::unique_ptr<DovecotFixture> server_;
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
    EXPECT_EQ(box.title, "test_app_realserver");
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
  form_.PasswordEdit->selectAll();
  QTest::keyClicks(form_.PasswordEdit, "secret");
  QTest::keyClick(form_.PasswordEdit, Qt::Key_Tab);
  ASSERT_EQ(QApplication::focusWidget(), form_.MessageCountButton);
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
    proxy_ = std::make_unique<TlsRecordingProxy>(TlsRecordingProxy::Options{
        .certFile = server_->Dir() + "/server.pem",
        .keyFile = server_->Dir() + "/server.key",
        .upstreamPort = server_->ImapPort(),
    });
    proxy_->Start();
  }

  std::unique_ptr<DovecotFixture> server_;
  std::unique_ptr<TlsRecordingProxy> proxy_;
};

TEST_F(Form1WhileCounting, ShowsTheWaitCursor) {
  std::atomic<int> shapeAtLogin{-1};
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
  EXPECT_EQ(closer.boxes[0].text, "Socket Error # 111\r\nConnection refused.");
  EXPECT_EQ(closer.boxes[0].title, "test_app_realserver");
}

}  // namespace
