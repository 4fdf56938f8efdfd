// Where the full output of failed cases goes when no report names a place:
// one directory per suite run under a private base in the temporary
// directory, of which only the last few runs' are kept.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "system/home_dir.h"

namespace live {

/// The run directories kept, the newest first (pytest keeps as many).
inline constexpr int kKeptOutputRuns = 3;

/// A run directory for saved output, and what holds it in use: while the
/// hold lives, no other suite prunes or replaces it.
struct OutputRunDir {
  std::filesystem::path path;
  std::shared_ptr<void> hold;
};

/// Makes `<tmp>/<output base>/run-<n>` for this run (n one more than the
/// newest there; the base as `names` says, for this user) and removes all
/// but the newest kKeptOutputRuns run directories, skipping any that a
/// suite still running holds, until `until`: what is left then goes on a
/// later run. The base is made private (0700); one that is not a directory
/// of this user's with no rights for others is refused, since another user
/// could have planted it. Throws std::system_error.
///
/// A run of one case (`single_case` set; ctest runs every case so) gets
/// `case-<single_case>.<n>` instead (the caller names it by program and
/// case; n one more than that case's newest), and removes that case's
/// earlier ones that no suite still running holds: each run's output is its
/// own, even when two suites run the same case at once, and there is about
/// one such directory per case.
/// How the directories of a saved-output base are named, and which of them
/// a run makes, keeps and prunes, from the names found there: the same on
/// every system (run_dirs.cc), under each system's lock of the base.
class RunDirNames {
 public:
  /// From the names in the base (UTF-8), for a run of `single_case`; empty
  /// for a run of several cases.
  RunDirNames(std::span<const std::string> names_in_base, std::string_view single_case);

  /// The name to try `attempt`-th (0, 1, ...) for this run's directory:
  /// one past the newest of its kind, then on.
  std::string candidate(unsigned long attempt) const;
  /// This case's directories of earlier runs, to prune once this run's is
  /// made (none for a run of several cases).
  const std::vector<std::string>& earlier_of_case() const { return earlier_of_case_; }
  /// The run directories to prune once this run's, `made`, is made: all
  /// but the newest kKeptOutputRuns, newest first.
  std::vector<std::string> runs_to_prune(std::string_view made) const;

 private:
  std::string stem_;  ///< "run-", or "case-<single_case>."
  unsigned long next_ = 1;
  std::vector<unsigned long> runs_;  ///< the run numbers found, newest first
  std::vector<std::string> earlier_of_case_;
};

OutputRunDir make_output_run_dir(const std::filesystem::path& tmp, const TempNames& names, std::string_view single_case,
                                 std::chrono::steady_clock::time_point until);

}  // namespace live
