// Driving the window offscreen: showing it, clicking a button that opens one message box.
#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QTest>
#include <QWidget>

#include "BoxCloser.h"

// Shows a window and waits until it is exposed and active.
inline void ShowAndActivate(QWidget& form) {
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  form.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
}

// Clicks the button and gives the one box that the click showed (an empty one, and a failed
// expectation, when it showed none or more).
inline SeenBox ClickForOneBox(QAbstractButton* button) {
  BoxCloser closer;
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(closer.boxes.size(), 1u);
  return closer.boxes.empty() ? SeenBox{} : closer.boxes.front();
}
