// The clean-up of what ended suites left in the temporary directory (homes
// too large to remove in time, homes of suites killed outright), done beside
// this run's cases: a run waits for it past its cases only while it is still
// at work, and then for a short slice at most; what it does not get to goes
// on a later run.
#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "system/home_dir.h"

namespace live {

/// The least a sweep still at work gets of a run, counted from
/// its start: stopped at once after a short case, it would never get past
/// listing a large leftover.
inline constexpr std::chrono::milliseconds kLeftoverSlice{100};

/// Removes ended suites' leftovers on a thread of its own, for at most
/// kLeftoverBudget, until finish().
class LeftoverSweeper {
 public:
  LeftoverSweeper();
  /// Stops the sweep, if finish() did not.
  ~LeftoverSweeper();
  LeftoverSweeper(const LeftoverSweeper&) = delete;
  LeftoverSweeper& operator=(const LeftoverSweeper&) = delete;

  /// Stops the sweep (at once once it has had kLeftoverSlice; it then ends
  /// within a few hundred entries) and says what it found and removed: ""
  /// when it found nothing.
  std::string finish();

 private:
  std::atomic<bool> stop_{false};
  std::chrono::steady_clock::time_point started_;
  std::future<void> ended_;
  std::string root_;  ///< the temporary directory swept, as shown
  LeftoverSweep result_;
  std::thread thread_;
};

}  // namespace live
