/*
 * Drives the checking helpers through small bodies that fail on purpose and compares the text each
 * failure carries. A body's CaseFailure is caught and turned into a string, so one test can walk a
 * table of expected messages and the other can look at what unwinding left behind.
 */
#include "live/check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "live/home.h"

namespace live {
namespace {

/// Runs `body` and returns the message it failed with ("" when it passed).
template <class Body>
std::string failure_of(Body body) {
  try {
    // Only CaseFailure is caught; any other exception escapes to the test, so a prepare that
    // failed to convert the runtime_error would not pass as "boom".
    body();
  } catch (const CaseFailure& failure) {
    return failure.message();
  }
  return "";
}

TEST(Check, ReportsEachFormAsDocumented) {
  struct Case {
    const char* name;
    // A plain function pointer, so a row's lambda must capture nothing.
    std::string (*run)();
    const char* expected;
  };
  const Case cases[] = {
      {"equality holds", [] { return failure_of([] { check_eq(2, 2, "m"); }); }, ""},
      {"equality with message", [] { return failure_of([] { check_eq(1, 0, "exit code mismatch for list_empty"); }); },
       "exit code mismatch for list_empty\n  observed: 1\n  expected: 0"},
      {"equality without message", [] { return failure_of([] { check_eq(-1, 1); }); }, "  observed: -1\n  expected: 1"},
      {"plain condition", [] { return failure_of([] { check(false, "got: x"); }); }, "got: x"},
      {"preparation with message",
       [] { return failure_of([] { prepare("fork", []() -> int { throw std::runtime_error("boom"); }); }); },
       "fork: boom"},
      {"preparation passes its value", [] { return failure_of([] { check_eq(prepare("x", [] { return 7; }), 7); }); },
       ""},
      {"preparation keeps a case failure", [] { return failure_of([] { prepare("outer", [] { fail("inner"); }); }); },
       "inner"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.run(), c.expected);
  }
}

TEST(Check, FailureEndsTheCaseAndStillRemovesTheHome) {
  // Declared outside the body, as the home is destroyed before failure_of returns.
  std::filesystem::path seen;
  bool went_on = false;
  std::string message = failure_of([&] {
    IsolatedHome home;
    seen = home.path();
    // On failure this leaves only the lambda; the message check below then fails on "".
    ASSERT_TRUE(std::filesystem::exists(seen));
    check(false, "stop here");
    went_on = true;
  });
  EXPECT_EQ(message, "stop here");
  EXPECT_FALSE(went_on);
  // An empty path does not exist either, so without this the next check could pass vacuously.
  EXPECT_FALSE(seen.empty());
  EXPECT_FALSE(std::filesystem::exists(seen));
}

}  // namespace
}  // namespace live
