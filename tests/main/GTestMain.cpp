// The main() of every test program that has none of its own.
#include <gtest/gtest.h>

#include "SuiteSetUpGuard.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  idtest::GuardSuiteSetUp();
  return RUN_ALL_TESTS();
}
