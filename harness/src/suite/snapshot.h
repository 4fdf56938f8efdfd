// Full-output snapshots: a run's exit code and both streams in one text file
// that reads well in review, compared whole after a case's own checks pass.
//
//   command: HOME=[HOME] USERPROFILE=[HOME] KIV_HOME=[HOME]/.kiv [TOOL] live list
//   exit code: 0
//   --- stdout
//   --- stderr
//     No online live agents. Pass --all to include offline.
//
// Each stream's lines are indented by two spaces. A last line without a line
// end carries " (no-eol)"; a line holding a control character, a byte that
// is not UTF-8, trailing white space or what would read as a wildcard is
// written with escapes (\\, \r, \t, \xHH) and " (esc)", and is matched as it
// is. Elsewhere "[..]" matches any text within a line and a line "..." any
// number of lines. Standard output that is one JSON value is held
// pretty-printed under "--- stdout (json)" and compared as JSON: members in
// any order, numbers by value, a value "[..]" matching any value, a string
// with "[..]" matching as a line does, and a member "...": "[..]" allowing
// members the snapshot does not list. The command line is for the reader.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "system/tree_state.h"

namespace live {

/// One run as a snapshot sees it. The streams are views of the capture:
/// nothing is copied but the lines that a redaction changes.
struct SnapshotRun {
  std::string command;
  int32_t exit_code = 0;
  std::string_view out;
  std::string_view err;
  /// What differs from run to run by itself, each with its placeholder
  /// ("[HOME]"), longest first.
  std::vector<std::pair<std::string, std::string>> redactions;
  /// The suite's own process id, in decimal, when a fixture handed it to
  /// the tool (a live agent's pid): "[PID]" where it stands as a whole
  /// number. Empty otherwise: the number is then the tool's own.
  std::string pid;
  /// When comparing or rendering must have ended, if ever: a tool's output
  /// can be as large as its cap, and a snapshot's "..." lines can make
  /// matching slow on any machine.
  std::optional<std::chrono::steady_clock::time_point> until;
  /// What the run changed in its home, in path order, paths below the
  /// home; null when no home was read (no home section is then written or
  /// compared). Shared: a run is copied for each comparison.
  std::shared_ptr<const std::vector<TreeChange>> home_changes;
};

/// Thrown by render_snapshot and compare_snapshot past the run's `until`.
class SnapshotOutOfTime : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The snapshot file for `run`.
std::string render_snapshot(const SnapshotRun& run);

/// How a run compares with a snapshot file.
struct SnapshotComparison {
  bool matches = false;
  /// The file as an update would write it: the run, with each wildcard of
  /// the old file kept where the run still matches it. Empty when only
  /// compared and the run's streams are too large to show as a diff.
  std::string updated;
  /// For the JSON section: each difference by member path, one per line.
  std::string json_differences;
  /// For the home section: each path that differs, one per line.
  std::string home_differences;
};

/// Compares `run` with the snapshot file `snapshot`; `updated` is made only
/// when they differ, or always with `always_update`. Throws
/// std::invalid_argument with what is wrong when the file cannot be read as
/// a snapshot, and SnapshotOutOfTime past `run.until`. Takes time linear in
/// the output, times the lines of the snapshot's longest stretch after a
/// "..." where the output does not match at once.
SnapshotComparison compare_snapshot(std::string_view snapshot, const SnapshotRun& run, bool always_update = false);

/// The snapshot name of a case: its name without a "golden_" prefix.
std::string snapshot_name(std::string_view case_name);

}  // namespace live
