// Shows a window offscreen and waits until it is exposed and active.
#pragma once

#include <gtest/gtest.h>

#include <QTest>
#include <QWidget>

inline void ShowAndActivate(QWidget& form) {
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  form.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
}
