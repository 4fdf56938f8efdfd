// Where the full output of failed cases goes when no report names a place:
// one directory per suite run under a private base in the temporary
// directory, of which only the last few runs' are kept.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string_view>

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
OutputRunDir make_output_run_dir(const std::filesystem::path& tmp, const TempNames& names, std::string_view single_case,
                                 std::chrono::steady_clock::time_point until);

}  // namespace live
