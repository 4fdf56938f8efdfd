#include "live/golden.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "live/check.h"
#include "live/text.h"
#include "live/tool.h"
#include "suite/build_config.h"
#include "suite/bytes_diff.h"
#include "suite/case_context.h"
#include "suite/golden_updates.h"
#include "suite/line_diff.h"
#include "suite/settings.h"
#include "suite/show_bytes.h"
#include "suite/snapshot.h"
#include "suite/tool_checks.h"
#include "system/console.h"
#include "system/files.h"
#include "system/process.h"
#include "system/utf8.h"

namespace live {
namespace {

/// Whether anything is at `path`, a link leading nowhere included.
bool something_at(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found;
}

/// A golden file's bytes; throws std::system_error. A FIFO, a socket or a
/// device is refused before it is opened: reading one would wait for ever.
std::string read_golden_file(const std::filesystem::path& path) {
  std::error_code error;
  const std::filesystem::file_type type = std::filesystem::status(path, error).type();
  if (!error && type != std::filesystem::file_type::regular && type != std::filesystem::file_type::directory) {
    throw std::system_error(std::make_error_code(std::errc::invalid_argument), "not a regular file");
  }
  return read_file(path);
}

/// What a golden file that cannot be read fails with.
std::string not_read(const std::filesystem::path& path, const std::system_error& e) {
  // A refusal of our own says what it is; the system's error says its reason.
  const std::string why = e.code() == std::errc::invalid_argument ? "not a regular file" : e.code().message();
  return fmt::format("Failed to read {}: {}", path.string(), why);
}

/// Fails when something is at `path` that an update must not write over: a
/// FIFO, a device, a directory, a link to nothing. A regular file, or a
/// link to one, or nothing at all, is fine.
void refuse_irregular(const std::filesystem::path& path, std::source_location where) {
  std::error_code error;
  if (!something_at(path) || std::filesystem::status(path, error).type() == std::filesystem::file_type::regular) return;
  try {
    read_golden_file(path);
  } catch (const std::system_error& e) {
    fail(not_read(path, e), where);
  }
}

std::string read_or_fail(const std::filesystem::path& path, std::source_location where) {
  try {
    return read_golden_file(path);
  } catch (const std::system_error& e) {
    fail(not_read(path, e), where);
  }
}

std::atomic<bool> update_mode = false;
/// Set while a case runs again to show its output is stable: its golden
/// files are then compared, never written.
thread_local bool rerunning = false;

/// Whether golden files are rewritten instead of compared, here and now.
bool updating() { return update_mode && !rerunning; }
std::mutex updated_mutex;
std::vector<GoldenUpdate> updated_files;

/// Rewrites every file of `writes`, all or none, creating the golden
/// directory if it is missing, and notes each change (what was there, what
/// is now).
void write_now(std::vector<HeldGoldenWrite> writes, std::source_location where) {
  std::vector<FileReplacement> files;
  for (const HeldGoldenWrite& write : writes) files.push_back({write.path, write.bytes});
  try {
    for (const HeldGoldenWrite& write : writes) std::filesystem::create_directories(write.path.parent_path());
    replace_files(files);
  } catch (const std::system_error& e) {
    std::vector<std::string> paths;
    for (const HeldGoldenWrite& write : writes) paths.push_back(write.path.string());
    fail(fmt::format("cannot update {}: {}", fmt::join(paths, ", "), e.code().message()), where);
  }
  std::lock_guard lock(updated_mutex);
  for (HeldGoldenWrite& write : writes) updated_files.push_back({write.path, std::move(write.change)});
}

/// Holds `bytes` for `path` until the case has passed and its runs again
/// have agreed with this one (see check_snapshot): an output that varies by
/// itself is never blessed, whichever golden file holds it.
void rewrite(const std::filesystem::path& path, std::string_view bytes, std::string change) {
  std::vector<HeldGoldenWrite>& held = current_case().golden_writes;
  const auto same = std::find_if(held.begin(), held.end(), [&](const HeldGoldenWrite& w) { return w.path == path; });
  if (same != held.end()) {
    *same = {path, std::string(bytes), std::move(change)};
  } else {
    held.push_back({path, std::string(bytes), std::move(change)});
  }
}

/// What this case's update holds for `path`: in a run again, the golden
/// file as the first run will write it.
const std::string* held_bytes(const std::filesystem::path& path) {
  for (const HeldGoldenWrite& w : current_case().golden_writes) {
    if (w.path == path) return &w.bytes;
  }
  return nullptr;
}


/// Whether a diff is coloured: as GoogleTest colours its own output
/// (--gtest_color), never with NO_COLOR set, and never into a report file,
/// which holds the same text.
bool colour_diffs() {
  if (std::getenv("NO_COLOR") != nullptr || !std::string(GTEST_FLAG_GET(output)).empty()) return false;
  const std::string flag = GTEST_FLAG_GET(color);
  if (flag == "yes" || flag == "true" || flag == "t" || flag == "1") return true;
  if (flag != "auto") return false;
  const char* term = std::getenv("TERM");
  return stdout_is_terminal() && term != nullptr && std::string_view(term) != "dumb";
}

/// "\nto bless this output: <command>": the line that ends every golden
/// failure, with the command that rewrites the current case's golden files,
/// when known.
std::string bless_line() {
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  if (suite_settings().program.empty() || test == nullptr) return "";
  return "\nto bless this output: " +
         suite_command_line({"--update-golden", fmt::format("--gtest_filter={}.{}", test->test_suite_name(), test->name())});
}

/// Runs `read`; when the golden file cannot be read or parsed, fails with
/// the reader's message, then `observed` (what the file would hold) and the
/// bless line.
template <typename Read>
auto read_or_show(Read read, const std::string& observed, std::source_location where) {
  try {
    return read();
  } catch (const CaseFailure& failure) {
    fail(fmt::format("{}\n{}{}", failure.message(), observed, bless_line()), where);
  }
}

}  // namespace

std::filesystem::path golden_dir() {
  // With the system's own separators throughout, as its messages show it.
  return std::filesystem::path(build_config::kGoldenDir).make_preferred();
}

int32_t read_golden_exitcode(std::string_view name, std::source_location where) {
  record_golden_read(fmt::format("{}.exitcode", name));
  return read_golden_exitcode(golden_dir(), name, where);
}

std::string read_golden_stdout(std::string_view name, std::source_location where) {
  record_golden_read(fmt::format("{}.stdout", name));
  return read_golden_stdout(golden_dir(), name, where);
}

void check_golden_exit_code(const ToolOutput& output, std::string_view name, std::source_location where) {
  const std::string message = fmt::format("exit code mismatch for {}", name);
  if (!updating()) {
    const std::string* held = held_bytes(golden_dir() / fmt::format("{}.exitcode", name));
    const int32_t golden =
        held != nullptr ? parse_i32(trim_unicode_white_space(*held)).value_or(0)
                        : read_or_show([&] { return read_golden_exitcode(name, where); }, observed_exit_lines(output), where);
    if (output.exit_code() == golden) return;
    // A crash is never blessed: no command is offered for it.
    fail(fmt::format("{}\n  golden file: {}{}", exit_code_report(output, golden, message, true),
                     (golden_dir() / fmt::format("{}.exitcode", name)).string(),
                     crashed(output.result().status) ? "" : bless_line()),
         where);
  }
  const int32_t observed = output.exit_code();
  // A signal on POSIX; on Windows a crash is an exit code, one of the
  // well-known status codes.
  const ExitStatus& status = output.result().status;
  if (crashed(status)) {
    const std::string how = status.code ? fmt::format("ended with {}", describe_exit(status))
                                        : fmt::format("was killed by {}", signal_name(status.signal));
    fail(fmt::format("{}: the tool {}; {}.exitcode is left as it is, since a crash is never a golden", message, how,
                     name),
         where);
  }
  // Updating: a file that cannot be read or parsed is as stale as a wrong
  // one, but what is not a file at all is left for its owner to look at.
  refuse_irregular(golden_dir() / fmt::format("{}.exitcode", name), where);
  std::string before = "no file";
  try {
    const int32_t golden = read_golden_exitcode(name, where);
    if (golden == observed) return;
    before = fmt::format("{}", golden);
  } catch (const CaseFailure&) {
    if (std::filesystem::exists(golden_dir() / fmt::format("{}.exitcode", name))) before = "unreadable";
  }
  rewrite(golden_dir() / fmt::format("{}.exitcode", name), fmt::format("{}\n", observed),
          fmt::format("exit code {} \u2192 {}", before, observed));
}

void check_golden_stdout(std::string_view observed, std::string_view name, std::source_location where) {
  if (!updating()) {
    const std::string* held = held_bytes(golden_dir() / fmt::format("{}.stdout", name));
    const std::string expected = held != nullptr ? *held : read_or_show(
        [&] { return read_golden_stdout(name, where); },
        fmt::format("  observed ({} byte{}): {}", observed.size(), observed.size() == 1 ? "" : "s",
                    show_bytes(shorten(observed, kQuoteLimit), ShowStyle::kQuoted)), where);
    if (observed == expected) return;
    const std::filesystem::path file = golden_dir() / fmt::format("{}.stdout", name);
    fail(fmt::format("{}\n{}{}", bytes_diff(observed, expected),
                     unified_diff(observed, expected, file.string(), "the tool's standard output", 200, colour_diffs()),
                     bless_line()),
         where);
  }
  std::string before;
  refuse_irregular(golden_dir() / fmt::format("{}.stdout", name), where);
  try {
    before = read_golden_stdout(name, where);
    if (before == observed) return;
  } catch (const CaseFailure&) {
  }
  const std::filesystem::path file = golden_dir() / fmt::format("{}.stdout", name);
  rewrite(file, observed, unified_diff(observed, before, "before", "after", 50, colour_diffs()));
}

namespace {

std::mutex differences_mutex;
std::vector<SnapshotDifference> differences;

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
  // Bounded like the run itself: a comparison may take no longer than it.
  if (const auto timeout = suite_settings().timeout) run.until = std::chrono::steady_clock::now() + *timeout;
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
  return fmt::format("the tool's output ({} bytes) was not compared with its snapshot {} within {} s, the time one "
                     "run may take (--timeout): the case fails without a verdict on it",
                     run.out.size() + run.err.size(), path.string(), suite_settings().timeout.value_or(std::chrono::seconds(0)).count());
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
  const SuiteSettings& settings = suite_settings();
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
    const SnapshotComparison compared = compare_or_fail(path, *text, run, false, where);
    try {
      if (compared.matches || matches_with_short_pid(*text, run)) return;
    } catch (const SnapshotOutOfTime&) {
      fail(out_of_time(run, path), where);
    }
    const std::string diff =
        compared.updated.empty()
            ? "(the tool's output is too large to show as a diff of the snapshot: see its full output)\n"
            : unified_diff(compared.updated, *text, path.string(), "the tool's output", 200, false);
    {
      std::lock_guard lock(differences_mutex);
      differences.push_back({path, diff});
    }
    std::string report = fmt::format("the tool's output differs from its snapshot {}\n", path.string());
    if (!compared.json_differences.empty()) report += "standard output, by member:\n" + compared.json_differences;
    report += colour_diffs() && !compared.updated.empty()
                  ? unified_diff(compared.updated, *text, path.string(), "the tool's output", 200, true)
                  : diff;
    fail(report + bless_line(), where);
  }
  // Updating. The snapshot to write, if any: never a crash's, which the
  // exit-code check has refused already.
  std::vector<std::filesystem::path> to_write;
  for (const HeldGoldenWrite& held : current_case().golden_writes) to_write.push_back(held.path);
  std::optional<std::string> updated;
  if (snapshots && !crashed(current_case().capture->status)) {
    const SnapshotRun run = snapshot_run();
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
        Rerunning() { rerunning = true; }
        ~Rerunning() { rerunning = false; }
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
    fail(fmt::format("the tool's output differed between runs of the case, so {}; put [..] where a "
                     "line varies (a line ... for lines that come and go) in the snapshot, then update again. "
                     "Run 1, then run {}:\n{}\nrun 1 as a snapshot:\n{}",
                     not_written(to_write), again + 1,
                     unified_diff(rendered, *updated, "run 1", fmt::format("run {}", again + 1), 50,
                                  colour_diffs()),
                     shorten(*updated, kQuoteLimit)),
         where);
  }
  if (failed_elsewhere()) return;
  std::vector<HeldGoldenWrite> writes = std::move(current_case().golden_writes);
  current_case().golden_writes.clear();
  if (updated) {
    record_golden_read(name);
    writes.push_back({path, *updated, unified_diff(*updated, text.value_or(""), "before", "after", 50, colour_diffs())});
  }
  write_now(std::move(writes), where);
}

std::vector<SnapshotDifference> snapshot_differences() {
  std::lock_guard lock(differences_mutex);
  return differences;
}

void set_update_golden(bool on) { update_mode = on; }

std::vector<GoldenUpdate> updated_golden_files() {
  std::lock_guard lock(updated_mutex);
  return updated_files;
}

std::vector<std::filesystem::path> unread_golden_files() {
  std::vector<std::filesystem::path> unread;
  std::error_code error;
  const std::set<std::string> read = golden_files_read();
  for (const auto& entry : std::filesystem::directory_iterator(golden_dir(), error)) {
    // A directory below is another suite's golden directory, or nothing of ours.
    if (entry.is_directory(error)) continue;
    if (entry.path().extension() == ".snap" && suite_settings().snapshots == SnapshotMode::off) continue;
    if (!read.contains(entry.path().filename().string())) unread.push_back(entry.path());
  }
  std::sort(unread.begin(), unread.end());
  return unread;
}

int32_t read_golden_exitcode(const std::filesystem::path& dir, std::string_view name, std::source_location where) {
  const std::filesystem::path path = dir / fmt::format("{}.exitcode", name);
  const std::string bytes = read_or_fail(path, where);
  if (!is_valid_utf8(bytes)) fail(fmt::format("Failed to read {}: stream did not contain valid UTF-8", path.string()), where);
  const std::string_view text = trim_unicode_white_space(bytes);
  std::string error;
  std::optional<int32_t> code = parse_i32(text, &error);
  // The whole file, with what does not show made visible: a BOM or an NBSP
  // would otherwise pass for the digits around it.
  if (!code) fail(fmt::format("{} (in {}: {})", error, path.string(), show_bytes(shorten(bytes, kQuoteLimit), ShowStyle::kQuoted)), where);
  return *code;
}

std::string read_golden_stdout(const std::filesystem::path& dir, std::string_view name, std::source_location where) {
  return read_or_fail(dir / fmt::format("{}.stdout", name), where);
}

}  // namespace live
