// The quit's deadline: a process that has not ended by then ends with the
// quit's exit code, whatever its threads wait on; one that ends before keeps
// its own.
#include "cvgame30/quit_deadline.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>

#include "gtest/gtest.h"

namespace {

using std::chrono::milliseconds;

TEST(QuitDeadlineTest, AProcessThatWaitsOnEndsOnceItsDeadlinePassed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        EndProcessAfter(milliseconds(200), 0);
        for (;;)
          pause();
      },
      testing::ExitedWithCode(0), "the quit did not end the program within 200 ms");
}

TEST(QuitDeadlineTest, AProcessThatEndsBeforeItsDeadlineKeepsItsExitCode) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        EndProcessAfter(milliseconds(60000), 0);
        exit(3);
      },
      testing::ExitedWithCode(3), "^$");
}

}  // namespace
