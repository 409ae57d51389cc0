// The main window: a user-name box, a password box and the button that counts the inbox.
#pragma once

#include <QWidget>

class QLabel;
class QLineEdit;
class QPushButton;

class TForm1 : public QWidget {
 public:
  explicit TForm1(QWidget* parent = nullptr);

  // The controls, in their order of creation; the window owns them.
  QLabel* Label1;
  QLabel* Label2;
  QPushButton* MessageCountButton;
  QLineEdit* UserNameEdit;
  QLineEdit* PasswordEdit;

  // The button's click: counts the inbox with the two texts and shows the count in a modal box.
  // Catches nothing: an error goes on to the application's error handling.
  void MessageCountButtonClick(QObject* sender);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  // Keeps each control's distances to the edges it is anchored to.
  void ApplyAnchors();
};

// The main window while the application runs.
extern TForm1* Form1;

// The window's font: Tahoma at 11 pixels (8 points at 96 dots per inch) where it is installed or
// can be loaded from Wine's fonts, else the system's sans-serif at 8 points.
QFont DesignFont();
