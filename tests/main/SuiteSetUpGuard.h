// Keeps a failed suite set-up a failure under ctest.
//
// When SetUpTestSuite fails (a server that does not start, say), Google Test reports each test of
// the suite as skipped, and ctest reads the "[  SKIPPED ]" lines of a test case's output as a
// skip, whatever the exit status. The guard takes the place of the default printer and reports
// those tests as failed instead, with the reason; everything else it prints as the default does.
#pragma once

namespace idtest {

// Call after InitGoogleTest and before RUN_ALL_TESTS.
void GuardSuiteSetUp();

}  // namespace idtest
