// How a run of the suite against a faulty tool must end, checked the same
// way whether the tool is a script or the fake vek.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "suite/saved_output.h"
#include "suite/settings.h"
#include "suite_run.h"
#include "system/home_dir.h"
#include "system/process.h"

namespace suite {

/// The longest one case may take with every budget of the suite spent: the
/// deadline of its run, the kill bound twice (the tool, then a tool that
/// would not die), the sweep of what it left, the grace after its exit and
/// the saving of its output, the removal of its home, and the leftovers of
/// earlier runs removed (their homes first, then their saved output). A
/// faulty run past it has hung; a slow or loaded machine stays far below it,
/// since no row runs into every budget.
inline constexpr auto kFaultRunBound = live::kDefaultTimeout + 2 * live::kKillBound + live::kSweepBound +
                                       live::kOutputGrace + live::kSaveBudget + live::kRemovalBudget +
                                       2 * live::kLeftoverBudget;

/// What one run against a faulty tool must end with.
struct Outcome {
  std::string case_name;       ///< the one case selected
  std::string failure;         ///< a part of that case's failure message; empty: it passes
  int suite_exit = -1;         ///< the suite's exit code; -1: 0 when the case passes, else 1
  int suite_signal = 0;        ///< the suite must end by this signal instead
  bool no_case_runs = false;   ///< refused, or interrupted, before any case ended
  std::size_t homes_left = 0;  ///< homes that must remain in the run's temporary directory
  /// Processes the tool started leave its process group and, on a host that
  /// holds runs by their group alone, outlive the run: at least one listed
  /// is still alive, and the test ends them.
  bool escapes = false;
};

/// A row's name as the name of its test: letters and digits, every other
/// run of characters one underscore ("bad --timeout '1.5'" is
/// bad_timeout_1_5), so that --gtest_filter and ctest -R can pick a row.
std::string row_test_name(std::string_view row_name);

/// `failure` as this build's host words it: where runs are held by their
/// process group alone, what "everything it started" claims says so.
std::string as_this_host_says(std::string failure);

/// Checks that `run` ended in time as `outcome` says, left no process
/// running, and that every process whose pid is a line of the file `pids`
/// has ended (or, where `outcome.escapes`, that one has not: those are
/// ended here).
void expect_outcome(const SuiteOutcome& run, const Outcome& outcome, const std::filesystem::path& pids);

}  // namespace suite
