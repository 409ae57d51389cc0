// The window tests run under the program's own application object, offscreen.
#include <gtest/gtest.h>

#include <QByteArray>

#include "Application.h"
#include "SuiteSetUpGuard.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  ::testing::InitGoogleTest(&argc, argv);
  idtest::GuardSuiteSetUp();
  TApplication application(argc, argv);
  return RUN_ALL_TESTS();
}
