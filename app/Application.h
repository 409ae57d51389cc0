// The application object: the title that captions every message box, and the default error
// handling that shows an exception which reached the event dispatch in the error box.
#pragma once

#include <QApplication>
#include <QString>
#include <exception>
#include <utility>

// The title an executable's file name gives: the part before its first ".", every letter after
// the first in lower case ("INBOX.EXE" gives "Inbox", "Inbox" stays "Inbox").
QString TitleFromFileName(const QString& fileName);

// The error box's text for a message: a full stop is appended when the last character's code is
// above that of "." (so a message ending in "." or in a line break stays as it is); an empty
// message stays empty.
QString ErrorBoxText(const QString& message);

// The text an exception carries: the system's own message, or what() read as UTF-8.
QString ExceptionMessage(const std::exception& error);

class TApplication : public QApplication {
 public:
  TApplication(int& argc, char** argv);
  ~TApplication() override;

  // TitleFromFileName of the running executable's file name. No other title is ever set.
  const QString& Title() const { return title_; }

  // The default error handling: a modal box with the error icon, one OK button, Title() as its
  // caption and ErrorBoxText of the message. Returns when the user closes it.
  void ShowException(const std::exception& error);

  // Runs an event handler of the program. An exception that leaves it is shown with
  // ShowException, and the event loop goes on. Qt's own frames are built without exception
  // support, so handlers are run through this instead of letting an exception unwind through
  // the toolkit, which would skip its clean-ups.
  template <typename Handler>
  void Dispatch(Handler&& handler) {
    try {
      std::forward<Handler>(handler)();
    } catch (const std::exception& error) {
      ShowException(error);
    }
  }

  // The last resort for an exception that leaves any other event handler: shown the same way.
  bool notify(QObject* receiver, QEvent* event) override;

 private:
  QString title_;
};

// The running application object; it must exist.
TApplication* Application();
