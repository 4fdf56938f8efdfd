// Where the full output of failed cases goes when no report names a place:
// one directory per suite run under a private base in the temporary
// directory, of which only the last few runs' are kept.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

namespace live {

/// The run directories kept, the newest first (pytest keeps as many).
inline constexpr int kKeptOutputRuns = 3;

/// Makes `<tmp>/vek-live-output-<uid>/run-<n>` for this run (n one more
/// than the newest there) and removes all but the newest kKeptOutputRuns
/// run directories, skipping any that a suite still running holds, until
/// `until`: what is left then goes on a later run. The base
/// is made private (0700); one that is not a directory of this user's with
/// no rights for others is refused, since another user could have planted
/// it. Throws std::system_error.
///
/// A run of one case (`single_case` set; ctest runs every case so) gets
/// `case-<single_case>` instead (the caller names it by program and case), which replaces that case's previous one
/// and is never pruned: every case of one ctest invocation keeps its output,
/// and there are never more such directories than cases. When a suite still
/// running holds that directory, or its removal does not end by `until`, the
/// run gets a numbered one.
std::filesystem::path make_output_run_dir(const std::filesystem::path& tmp, std::string_view single_case,
                                          std::chrono::steady_clock::time_point until);

}  // namespace live
