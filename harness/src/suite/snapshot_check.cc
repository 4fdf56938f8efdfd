#include "suite/snapshot_check.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "live/check.h"
#include "live/golden.h"
#include "live/text.h"
#include "suite/case_context.h"
#include "suite/diff_colour.h"
#include "suite/golden.h"
#include "suite/golden_update.h"
#include "suite/line_diff.h"
#include "suite/settings.h"
#include "suite/show_bytes.h"
#include "suite/snapshot.h"
#include "suite/snapshot_home.h"
#include "suite/suite_run.h"
#include "system/files.h"
#include "system/process.h"

namespace live {
namespace {

/// The current case's last run as its snapshot sees it.
SnapshotRun snapshot_run() {
  const CaseContext& context = current_case();
  SnapshotRun run;
  run.exit_code = context.capture->status.code.value_or(-1);
  run.out = context.capture->out.view();
  run.err = context.capture->err.view();
  const auto add = [&](const std::filesystem::path& path, const char* placeholder) {
    // A root ("/", "C:\\") is in every path, not something of this run's.
    if (path.empty() || path == path.root_path()) return;
    run.redactions.emplace_back(utf8_of(path), placeholder);
    // Also as a Windows program may print it, with forward slashes.
    if (std::filesystem::path::preferred_separator == '\\') {
      run.redactions.emplace_back(utf8_of(path.generic_string()), placeholder);
    }
  };
  for (const auto& home : context.homes_made) add(home, "[HOME]");
  std::error_code error;
  if (const std::filesystem::path cwd = std::filesystem::current_path(error); !error) add(cwd, "[CWD]");
  run.redactions.emplace_back(context.last_program, "[TOOL]");
  std::stable_sort(run.redactions.begin(), run.redactions.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  run.command = context.last_command;
  run.home_changes = context.home_changes;
  // Bounded like the run itself: a comparison may take no longer than it.
  if (const auto timeout = case_settings().timeout) run.until = std::chrono::steady_clock::now() + *timeout;
  // Only where a fixture handed it to the tool: elsewhere a number that
  // happens to equal it is the tool's own. A pid of one or two digits (1 in
  // a container, often under Wine) stands for itself: such numbers are in
  // ordinary messages too.
  const auto pid = current_process_id();
  if (context.pid_given_to_tool && pid >= 100) run.pid = fmt::format("{}", pid);
  return run;
}

/// `run` with a pid of one or two digits redacted too, for a snapshot that
/// has "[PID]" where the tool printed it; nullopt when the pid is longer.
std::optional<SnapshotRun> with_short_pid(const SnapshotRun& run) {
  const auto pid = current_process_id();
  if (!current_case().pid_given_to_tool || pid >= 100) return std::nullopt;
  SnapshotRun redacted = run;
  redacted.pid = fmt::format("{}", pid);
  return redacted;
}

/// Whether `run` matches the snapshot `text` as it is or, with a short pid,
/// with that pid redacted: a match either way is a match.
bool matches_with_short_pid(std::string_view text, const SnapshotRun& run) {
  const std::optional<SnapshotRun> redacted = with_short_pid(run);
  return redacted && compare_snapshot(text, *redacted).matches;
}

/// What a comparison with snapshot `path` that ran out of time says.
std::string out_of_time(const SnapshotRun& run, const std::filesystem::path& path) {
  return fmt::format(
      "the tool's output ({} bytes) was not compared with its snapshot {} within {} s, the time one "
      "run may take (--timeout): the case fails without a verdict on it",
      run.out.size() + run.err.size(), path.string(),
      case_settings().timeout.value_or(std::chrono::seconds(0)).count());
}

/// Compares, failing with what is wrong with the file itself, or when the
/// comparison runs out of time.
SnapshotComparison compare_or_fail(const std::filesystem::path& path, std::string_view text, const SnapshotRun& run,
                                   bool always_update, std::source_location where) {
  try {
    return compare_snapshot(text, run, always_update);
  } catch (const std::invalid_argument& e) {
    fail(fmt::format("{} is not a snapshot: {}{}", path.string(), e.what(), bless_line()), where);
  } catch (const SnapshotOutOfTime&) {
    fail(out_of_time(run, path), where);
  }
}

/// Whether `run`'s streams and exit code match `text`, whatever its home did.
bool compare_without_home(std::string_view text, const SnapshotRun& run) {
  SnapshotRun streams = run;
  streams.home_changes.reset();
  try {
    return compare_snapshot(text, streams).matches;
  } catch (const std::exception&) {
    return false;
  }
}

/// Fails when the case's home could not be read around its last run, and
/// so cannot be compared; `also` says what that leaves undone.
void fail_if_home_unread(const std::filesystem::path& path, std::source_location where, std::string_view also = "") {
  const std::string& why = current_case().home_unread;
  if (why.empty()) return;
  fail(fmt::format("what the tool did to its home was not compared with its snapshot {}: {}{}", path.string(), why,
                   also.empty() ? "" : fmt::format(", so {}", also)),
       where);
}

/// Whether the case has failed outside its checks (a home it could not
/// remove, say), which writes none of its golden files either.
bool failed_elsewhere() { return testing::Test::HasFailure() || !current_case().homes_left_behind.empty(); }

/// "<a> was not written", "<a> and <b> were not written", ...
std::string not_written(const std::vector<std::filesystem::path>& paths) {
  std::string names;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) names += i + 1 == paths.size() ? " and " : ", ";
    names += paths[i].string();
  }
  return names + (paths.size() == 1 ? " was not written" : " were not written");
}

}  // namespace

void check_snapshot(std::string_view case_name, const std::function<void()>& run_again) {
  const std::source_location where = std::source_location::current();
  const SuiteSettings& settings = case_settings();
  SuiteRun* const suite_run = current_case().run;
  const bool update_mode = suite_run != nullptr && suite_run->updating();
  const bool snapshots = settings.snapshots != SnapshotMode::off && current_case().capture;
  if (!snapshots && !update_mode) return;
  const std::string name = snapshot_name(case_name) + ".snap";
  const std::filesystem::path path = golden_dir() / name;
  std::optional<std::string> text;
  if (snapshots) {
    try {
      text = read_golden_file(path);
      record_golden_read(name);
    } catch (const std::system_error& e) {
      if (something_at(path)) fail(not_read(path, e), where);
    }
  }
  if (!update_mode) {
    const SnapshotRun run = snapshot_run();
    if (!text) {
      if (settings.snapshots != SnapshotMode::require) return;
      fail(fmt::format("no snapshot {} (snapshots are required){}", path.string(), bless_line()), where);
    }
    fail_if_home_unread(path, where);
    const SnapshotComparison compared = compare_or_fail(path, *text, run, false, where);
    try {
      if (compared.matches || matches_with_short_pid(*text, run)) return;
    } catch (const SnapshotOutOfTime&) {
      fail(out_of_time(run, path), where);
    }
    LineDiff diff;
    if (compared.updated.empty()) {
      diff.text = "(the tool's output is too large to show as a diff of the snapshot: see its full output)\n";
      diff.changed_lines = diff.text;
    } else {
      diff = line_diff(compared.updated, *text, path.string(), "the tool's output", 200, false);
    }
    if (suite_run != nullptr) suite_run->note_difference({path, diff.text, diff.changed_lines});
    // The streams' message as it was; the home's alone when only it differs.
    const bool only_home = !compared.home_differences.empty() && compare_without_home(*text, run);
    std::string report = fmt::format("{} {}\n",
                                     only_home ? "what the tool did to its home differs from its snapshot"
                                               : "the tool's output differs from its snapshot",
                                     path.string());
    if (!compared.json_differences.empty()) report += "standard output, by member:\n" + compared.json_differences;
    // Bounded, and shown as bytes that cannot act on a terminal: the paths
    // and targets are the tool's.
    if (!compared.home_differences.empty()) {
      report += "the home, by path:\n" +
                show_bytes(shorten(compared.home_differences, kQuoteLimit), ShowStyle::kTerminalSafe);
    }
    report += colour_diffs() && !compared.updated.empty()
                  ? unified_diff(compared.updated, *text, path.string(), "the tool's output", 200, true)
                  : diff.text;
    fail(report + bless_line(), where);
  }
  // Updating. The snapshot to write, if any: never a crash's, which the
  // exit-code check has refused already.
  std::vector<std::filesystem::path> to_write;
  for (const HeldGoldenWrite& held : current_case().golden_writes) to_write.push_back(held.path);
  std::optional<std::string> updated;
  std::shared_ptr<const ProcessResult> first_capture;
  std::optional<SnapshotRun> first_run;
  if (snapshots && !crashed(current_case().capture->status)) {
    std::vector<std::filesystem::path> would_write = to_write;
    would_write.push_back(path);
    fail_if_home_unread(path, where, not_written(would_write));
    // Kept for the runs again: their changes to the home are told apart from
    // this run's by path. The capture stays alive for the run's views.
    first_capture = current_case().capture;
    first_run = snapshot_run();
    const SnapshotRun& run = *first_run;
    try {
      updated = render_snapshot(run);
      if (text) {
        // A file that is not a snapshot is as stale as a wrong one.
        try {
          const SnapshotComparison compared = compare_snapshot(*text, run, true);
          if (compared.matches || matches_with_short_pid(*text, run)) {
            updated.reset();
          } else {
            updated = compared.updated;
          }
        } catch (const std::invalid_argument&) {
        }
      }
    } catch (const SnapshotOutOfTime&) {
      to_write.push_back(path);
      fail(fmt::format("{}, so {}", out_of_time(run, path), not_written(to_write)), where);
    }
  }
  if (updated) to_write.push_back(path);
  if (to_write.empty() || failed_elsewhere()) return;
  // Written only when the case, run again, gives what would be written: an
  // output that varies by itself is never blessed. The runs again write no
  // golden file; their golden checks compare with what this run holds.
  for (int again = 1; again <= settings.snapshot_runs; ++again) {
    {
      struct Rerunning {
        Rerunning() { current_case().rerunning = true; }
        ~Rerunning() { current_case().rerunning = false; }
      } rerun;
      try {
        run_again();
      } catch (const CaseFailure& failure) {
        fail(fmt::format("the case failed when run again to show its output is stable, so {}:\n{}",
                         not_written(to_write), failure.message()),
             where);
      }
    }
    if (!updated || !current_case().capture) continue;
    fail_if_home_unread(path, where, not_written(to_write));
    const SnapshotRun next = snapshot_run();
    std::string rendered;
    try {
      // Most often the run again renders to the very same file; else its
      // kept wildcards are matched.
      rendered = render_snapshot(next);
      if (rendered == *updated || compare_snapshot(*updated, next).matches) continue;
    } catch (const SnapshotOutOfTime&) {
      fail(fmt::format("{}, so {}", out_of_time(next, path), not_written(to_write)), where);
    }
    if (const std::vector<std::string> paths = snap::differing_home_paths(*first_run, next);
        !paths.empty() && compare_without_home(*updated, next)) {
      fail(fmt::format("what the tool did to its home differed between runs of the case, so {}: {}; a file named "
                       "by the time or a random number cannot be blessed as it is: put [..] where its path or a "
                       "line of its content varies in the snapshot's home section, then update again. Run 1, then "
                       "run {}:\n{}\nrun 1 as a snapshot:\n{}",
                       not_written(to_write), fmt::join(paths, ", "), again + 1,
                       unified_diff(rendered, *updated, "run 1", fmt::format("run {}", again + 1), 50, colour_diffs()),
                       shorten(*updated, kQuoteLimit)),
           where);
    }
    fail(fmt::format("the tool's output differed between runs of the case, so {}; put [..] where a "
                     "line varies (a line ... for lines that come and go) in the snapshot, then update again. "
                     "Run 1, then run {}:\n{}\nrun 1 as a snapshot:\n{}",
                     not_written(to_write), again + 1,
                     unified_diff(rendered, *updated, "run 1", fmt::format("run {}", again + 1), 50, colour_diffs()),
                     shorten(*updated, kQuoteLimit)),
         where);
  }
  if (failed_elsewhere()) return;
  std::vector<HeldGoldenWrite> writes = std::move(current_case().golden_writes);
  current_case().golden_writes.clear();
  if (updated) {
    record_golden_read(name);
    LineDiff change = line_diff(*updated, text.value_or(""), "before", "after", 50, colour_diffs());
    writes.push_back({path, *updated, std::move(change.text), std::move(change.changed_lines)});
  }
  write_golden_files(std::move(writes), where);
}

}  // namespace live
