// The main of the suite's own test programs: GoogleTest's, after the watch
// for interruptions that the suite itself keeps, so that a test program
// interrupted (Ctrl-C under ctest) ends the runs it started and removes the
// homes it made before it ends, as an interrupted suite does.
#include <gtest/gtest.h>

#include "system/console.h"

int main(int argc, char** argv) {
  live::watch_interrupts();  // before any other thread exists
  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  live::await_interruption();
  return result;
}
