/*
 * Turns an exception that escapes an event handler into a modal error box: notify catches it,
 * ExceptionMessage extracts the text, ErrorBoxText punctuates it and ShowException displays it.
 * Application() gives the object only between its constructor and destructor, and null otherwise.
 */
#include "Application.h"

#include <QFileInfo>
#include <QMessageBox>

#include "platform/rtl/IdException.h"

using namespace idimap;

namespace {
TApplication* application = nullptr;
}  // namespace

QString TitleFromFileName(const QString& fileName) {
  const QString stem = fileName.section(u'.', 0, 0);
  // A name such as ".profile" has nothing before its first dot, so the title is empty.
  if (stem.isEmpty()) return stem;
  return stem.left(1) + stem.mid(1).toLower();
}

QString ErrorBoxText(const QString& message) {
  // "Done" ends in "e" (101, above 46) and gains a full stop; "Done!" ends in "!" (33) and does
  // not.
  if (!message.isEmpty() && message.back().unicode() > u'.') return message + u'.';
  return message;
}

QString ExceptionMessage(const std::exception& error) {
  if (const auto* own = dynamic_cast<const Exception*>(&error)) {
    const String& text = own->Message();
    return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
  }
  return QString::fromUtf8(error.what());
}

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {
  // The file the process runs from, as the system names it, not argv[0].
  title_ = TitleFromFileName(QFileInfo(applicationFilePath()).fileName());
  application = this;
}

TApplication::~TApplication() {
  application = nullptr;
}

void TApplication::ShowException(const std::exception& error) {
  QMessageBox box(QMessageBox::Critical, title_, ErrorBoxText(ExceptionMessage(error)),
                  QMessageBox::Ok, activeWindow());
  // Server texts are shown as they came, never read as markup.
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

bool TApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (const std::exception& error) {
    ShowException(error);
    // Reports the event as handled, so the loop continues.
    return true;
  }
}

TApplication* Application() {
  return application;
}
