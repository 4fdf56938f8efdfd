/*
 * Writes a run as a snapshot file and compares a run with an existing one. Both paths redact the
 * run and treat standard output as JSON or as lines, then standard error as lines, then the home.
 * A comparison parses the old file first, and its sections decide how the run is read; the old
 * patterns are then merged into the updated text so that an update keeps wildcards that still
 * hold.
 */
#include "suite/snapshot.h"

#include <optional>

#include <fmt/format.h>

#include "suite/snapshot_format.h"
#include "suite/snapshot_home.h"
#include "suite/snapshot_json.h"
#include "suite/snapshot_match.h"
#include "suite/snapshot_redaction.h"

namespace live {
namespace {

/// The file's head for `run`, its command redacted.
std::string head(const SnapshotRun& run) {
  std::string command = run.command;
  snap::redact(command, run);
  return snap::render_head(command, run.exit_code);
}

}  // namespace

std::string snapshot_name(std::string_view case_name) {
  constexpr std::string_view kPrefix = "golden_";
  return std::string(case_name.starts_with(kPrefix) ? case_name.substr(kPrefix.size()) : case_name);
}

std::string render_snapshot(const SnapshotRun& run) {
  snap::check_time(run);
  std::string file = head(run);
  std::optional<snap::Json> answer = snap::redacted_answer(run.out, run);
  // Output that itself holds what reads as a wildcard goes into a plain section, where a line can
  // be marked as literal; as JSON it would match other values later.
  if (answer && !snap::has_wildcards(*answer)) {
    snap::append_json(file, *answer);
  } else {
    snap::Stream out(run.out, run);
    snap::append_header(file, snap::kStdoutHeader);
    snap::append_encoded(file, out);
  }
  snap::Stream err(run.err, run);
  snap::append_header(file, snap::kStderrHeader);
  snap::append_encoded(file, err);
  // The home goes last because parse_snapshot takes every line after the home header as the
  // home's.
  snap::append_home(file, run);
  return file;
}

SnapshotComparison compare_snapshot(std::string_view snapshot, const SnapshotRun& run, bool always_update) {
  snap::check_time(run);
  const snap::SnapshotFile file = snap::parse_snapshot(snapshot);
  SnapshotComparison result;
  snap::Stream out(run.out, run);
  snap::Stream err(run.err, run);
  std::optional<snap::Json> pattern;
  std::optional<snap::Json> answer;
  if (file.out.json) {
    pattern = snap::read_json_section(file.out.json_text);
    std::string error;
    answer = snap::redacted_answer(run.out, run, &error);
    // Output that is not JSON leaves a message here, and that alone makes the run differ, since a
    // match needs this text to be empty.
    result.json_differences = answer ? snap::json_differences(*pattern, *answer)
                                     : fmt::format("  the tool's standard output is not one JSON value: {}\n", error);
  }
  const std::vector<snap::HomeEntryPattern> home = snap::parse_home_section(file.home);
  const snap::HomeComparison home_compared = snap::compare_home(file.home, home, run);
  result.home_differences = home_compared.differences;
  // Each stream is matched first; the text an update would write is made
  // only when it is needed.
  result.matches = file.exit_code == run.exit_code &&
                   (file.out.json ? result.json_differences.empty() : snap::lines_match(file.out.lines, out)) &&
                   snap::lines_match(file.err.lines, err) && home_compared.matches;
  if (result.matches && !always_update) return result;
  // Shown as a diff only up to a size a diff can show; the saved output
  // holds the rest.
  if (!always_update && run.out.size() + run.err.size() > snap::kMaxMergeBytes) return result;
  result.updated = head(run);
  // `answer` is set only for a snapshot with a JSON section, so `pattern` is set here too. A plain
  // section therefore stays plain even when the run prints one JSON value.
  if (answer && !snap::has_wildcards(*answer)) {
    snap::append_json(result.updated, snap::merge_json(*pattern, *answer));
  } else if (file.out.json) {
    // The old section is JSON but the output cannot be written as such, so there are no pattern
    // lines to merge and the stream is written afresh.
    snap::append_header(result.updated, snap::kStdoutHeader);
    snap::append_encoded(result.updated, out);
  } else {
    snap::append_header(result.updated, snap::kStdoutHeader);
    snap::append_merged(result.updated, file.out.lines, out);
  }
  snap::append_header(result.updated, snap::kStderrHeader);
  snap::append_merged(result.updated, file.err.lines, err);
  snap::append_home(result.updated, run, home);
  return result;
}

}  // namespace live
