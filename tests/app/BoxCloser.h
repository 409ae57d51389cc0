// Closes every modal message box that opens while it lives, noting what the box showed.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QTimer>
#include <vector>

struct SeenBox {
  QMessageBox::Icon icon;
  QString title;
  QString text;
  QMessageBox::StandardButtons buttons;
  qsizetype buttonCount;
  bool modal;
  bool waitCursorShown;  // an override cursor was still set while the box was up
};

class BoxCloser {
 public:
  BoxCloser() {
    timer_.setInterval(5);
    QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
    timer_.start();
  }

  std::vector<SeenBox> boxes;

 private:
  void Poll() {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr || !box->isVisible()) return;
    boxes.push_back({box->icon(), box->windowTitle(), box->text(), box->standardButtons(),
                     box->buttons().size(), box->isModal(),
                     QGuiApplication::overrideCursor() != nullptr});
    if (QAbstractButton* ok = box->button(QMessageBox::Ok)) {
      ok->click();
    } else {
      box->done(0);
    }
  }

  QTimer timer_;
};
