/*
 * Takes Google Test's default result printer out of the listener list and puts in its place a
 * listener that owns it and passes events on to it. Two events can turn out differently: the end
 * of a skipped test whose suite has already failed, and the end of an iteration in which some
 * suite failed outside its tests. For these it prints its own FAILED lines to stdout and the
 * default printer never sees the event.
 */
#include "SuiteSetUpGuard.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

namespace idtest {
namespace {

using ::testing::TestEventListener;
using ::testing::TestInfo;
using ::testing::TestPartResult;
using ::testing::TestSuite;
using ::testing::UnitTest;

// The ad hoc result collects assertions that fail while no single test is running, so a failed
// TearDownTestSuite counts too.
bool SetUpFailed(const TestSuite* suite) {
  return suite != nullptr && suite->ad_hoc_test_result().Failed();
}

bool AnySuiteFailedOutsideItsTests(const UnitTest& unitTest) {
  for (int i = 0; i < unitTest.total_test_suite_count(); ++i) {
    if (SetUpFailed(unitTest.GetTestSuite(i))) return true;
  }
  return false;
}

class Guard : public TestEventListener {
 public:
  explicit Guard(TestEventListener* printer) : printer_(printer) {}

  void OnTestProgramStart(const UnitTest& u) override { printer_->OnTestProgramStart(u); }
  void OnTestIterationStart(const UnitTest& u, int i) override {
    printer_->OnTestIterationStart(u, i);
  }
  void OnEnvironmentsSetUpStart(const UnitTest& u) override {
    printer_->OnEnvironmentsSetUpStart(u);
  }
  void OnEnvironmentsSetUpEnd(const UnitTest& u) override { printer_->OnEnvironmentsSetUpEnd(u); }
  void OnTestSuiteStart(const TestSuite& s) override { printer_->OnTestSuiteStart(s); }
  void OnTestStart(const TestInfo& t) override { printer_->OnTestStart(t); }
  void OnTestPartResult(const TestPartResult& r) override { printer_->OnTestPartResult(r); }
  void OnTestSuiteEnd(const TestSuite& s) override { printer_->OnTestSuiteEnd(s); }
  void OnEnvironmentsTearDownStart(const UnitTest& u) override {
    printer_->OnEnvironmentsTearDownStart(u);
  }
  void OnEnvironmentsTearDownEnd(const UnitTest& u) override {
    printer_->OnEnvironmentsTearDownEnd(u);
  }
  void OnTestProgramEnd(const UnitTest& u) override { printer_->OnTestProgramEnd(u); }

  void OnTestEnd(const TestInfo& test) override {
    if (test.result()->Skipped() && SetUpFailed(UnitTest::GetInstance()->current_test_suite())) {
      std::printf("[  FAILED  ] %s.%s: not run, the suite's SetUpTestSuite failed\n",
                  test.test_suite_name(), test.name());
      std::fflush(stdout);
      return;
    }
    printer_->OnTestEnd(test);
  }

  // The default summary would list the skipped tests once more, so it is replaced as a whole: its
  // totals do not appear in such an iteration.
  void OnTestIterationEnd(const UnitTest& unitTest, int iteration) override {
    if (!AnySuiteFailedOutsideItsTests(unitTest)) {
      printer_->OnTestIterationEnd(unitTest, iteration);
      return;
    }
    for (int i = 0; i < unitTest.total_test_suite_count(); ++i) {
      const TestSuite* suite = unitTest.GetTestSuite(i);
      if (SetUpFailed(suite)) {
        std::printf("[  FAILED  ] %s: SetUpTestSuite or TearDownTestSuite\n", suite->name());
      }
    }
    std::fflush(stdout);
  }

 private:
  std::unique_ptr<TestEventListener> printer_;
};

}  // namespace

// Release hands the printer to the caller and leaves no default printer, so a second call gets
// null and adds nothing. Append gives the guard to the list.
void GuardSuiteSetUp() {
  ::testing::TestEventListeners& listeners = UnitTest::GetInstance()->listeners();
  TestEventListener* printer = listeners.Release(listeners.default_result_printer());
  if (printer != nullptr) listeners.Append(new Guard(printer));
}

}  // namespace idtest
