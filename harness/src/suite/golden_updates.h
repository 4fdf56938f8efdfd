// What --update-golden did, for the summary at the end of the run.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>
#include <string>
#include <vector>

namespace live {

/// Update mode (golden_live --update-golden): off unless turned on.
void set_update_golden(bool on);

/// A golden file rewritten in update mode, and how: "exit code 7 → 2", or
/// a bounded diff of the old and new contents.
struct GoldenUpdate {
  std::filesystem::path path;
  std::string change;
};

/// After a case's own checks passed: the case's whole output (its last run)
/// against its snapshot, when the settings ask for it. In update mode a
/// differing or missing snapshot is written instead, but only after
/// `run_again` (which runs the case's body once more) has given the same
/// output as many times as the settings ask.
void check_snapshot(std::string_view case_name, const std::function<void()>& run_again);

/// The snapshots that differed in this run, each with its difference, for
/// the run's summary.
struct SnapshotDifference {
  std::filesystem::path path;
  std::string diff;
};
std::vector<SnapshotDifference> snapshot_differences();

/// The golden files rewritten so far in update mode.
std::vector<GoldenUpdate> updated_golden_files();

/// The files in the golden directory that no case run so far has read.
std::vector<std::filesystem::path> unread_golden_files();

}  // namespace live
