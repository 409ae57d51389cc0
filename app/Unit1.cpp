#include "Unit1.h"

#include <QFile>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <algorithm>

#include "Application.h"
#include "InboxCount.h"

using namespace idimap;

TForm1* Form1 = nullptr;

namespace {

// The layout as designed, in client pixels at 96 dots per inch.
constexpr int DesignClientWidth = 451;
constexpr int DesignClientHeight = 56;

struct Anchors {
  bool left, top, right, bottom;
};

struct Placement {
  QRect design;
  Anchors anchors;
};

// In the order of creation, which ApplyAnchors follows.
const Placement Placements[] = {
    {{8, 8, 64, 13}, {true, true, false, false}},      // Label1
    {{137, 8, 57, 13}, {false, true, true, false}},    // Label2
    {{266, 25, 177, 25}, {false, true, true, false}},  // MessageCountButton
    {{8, 27, 121, 21}, {true, true, true, false}},     // UserNameEdit
    {{137, 27, 121, 21}, {false, true, true, false}},  // PasswordEdit
};

// One axis of an anchored control: anchored to both edges it stretches; to the far edge only it
// moves; otherwise it stays put.
void Place(int designStart, int designSize, bool nearEdge, bool farEdge, int growth, int& start,
           int& size) {
  start = designStart;
  size = designSize;
  if (nearEdge && farEdge) {
    size = std::max(0, designSize + growth);
  } else if (farEdge) {
    start = designStart + growth;
  }
}

bool LoadTahoma() {
  const QString family = QStringLiteral("Tahoma");
  if (QFontDatabase::hasFamily(family)) return true;
  // Debian's fonts-wine ships metric-compatible faces that fontconfig does not register.
  for (const char* file :
       {"/usr/share/wine/fonts/tahoma.ttf", "/usr/share/wine/fonts/tahomabd.ttf"}) {
    const QString path = QString::fromLatin1(file);
    if (QFile::exists(path)) QFontDatabase::addApplicationFont(path);
  }
  return QFontDatabase::hasFamily(family);
}

// Shows the wait cursor for as long as it lives.
class WaitCursor {
 public:
  WaitCursor() { QGuiApplication::setOverrideCursor(Qt::WaitCursor); }
  ~WaitCursor() { QGuiApplication::restoreOverrideCursor(); }
  WaitCursor(const WaitCursor&) = delete;
  WaitCursor& operator=(const WaitCursor&) = delete;
};

}  // namespace

QFont DesignFont() {
  static const bool tahoma = LoadTahoma();
  if (tahoma) {
    QFont font(QStringLiteral("Tahoma"));
    font.setPixelSize(11);
    return font;
  }
  QFont font(QStringLiteral("Sans Serif"));
  font.setStyleHint(QFont::SansSerif);
  font.setPointSize(8);
  return font;
}

TForm1::TForm1(QWidget* parent) : QWidget(parent) {
  setWindowTitle(QStringLiteral("Form1"));
  setFont(DesignFont());
  setBackgroundRole(QPalette::Button);
  setAutoFillBackground(true);

  QFont bold = font();
  bold.setBold(true);
  Label1 = new QLabel(QStringLiteral("User name:"), this);
  Label1->setFont(bold);
  Label2 = new QLabel(QStringLiteral("Password:"), this);
  Label2->setFont(bold);
  MessageCountButton = new QPushButton(QStringLiteral("Get Inbox message count"), this);
  // Enter presses the button while it has the focus, as Space does.
  MessageCountButton->setAutoDefault(true);
  UserNameEdit = new QLineEdit(this);
  PasswordEdit = new QLineEdit(this);
  PasswordEdit->setEchoMode(QLineEdit::Password);

  setTabOrder(UserNameEdit, PasswordEdit);
  setTabOrder(PasswordEdit, MessageCountButton);
  UserNameEdit->setFocus();

  connect(MessageCountButton, &QPushButton::clicked, this, [this] {
    Application()->Dispatch([this] { MessageCountButtonClick(MessageCountButton); });
  });

  resize(DesignClientWidth, DesignClientHeight);
  ApplyAnchors();
  if (const QScreen* screen = this->screen()) {
    setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size(), screen->geometry()));
  }
}

void TForm1::ApplyAnchors() {
  QWidget* const controls[] = {Label1, Label2, MessageCountButton, UserNameEdit, PasswordEdit};
  const int growX = width() - DesignClientWidth;
  const int growY = height() - DesignClientHeight;
  for (size_t i = 0; i < std::size(controls); ++i) {
    const Placement& p = Placements[i];
    int x, w, y, h;
    Place(p.design.x(), p.design.width(), p.anchors.left, p.anchors.right, growX, x, w);
    Place(p.design.y(), p.design.height(), p.anchors.top, p.anchors.bottom, growY, y, h);
    controls[i]->setGeometry(x, y, w, h);
  }
}

void TForm1::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  ApplyAnchors();
}

void TForm1::MessageCountButtonClick(QObject* /*sender*/) {
  const String password = PasswordEdit->text().toStdU16String();
  const String userName = UserNameEdit->text().toStdU16String();
  int32_t count;
  {
    // The count blocks this thread until it ends; the cursor says so meanwhile.
    const WaitCursor waiting;
    count = GetInboxMessageCount(userName, password);
  }
  QMessageBox box(QMessageBox::NoIcon, Application()->Title(),
                  QStringLiteral("Total count of messages in inbox: ") + QString::number(count),
                  QMessageBox::Ok, this);
  box.exec();
}
