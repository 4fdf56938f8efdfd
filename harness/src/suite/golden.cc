#include "live/golden.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "live/check.h"
#include "live/text.h"
#include "live/tool.h"
#include "suite/build_config.h"
#include "suite/case_context.h"
#include "suite/diff.h"
#include "suite/exit_code_report.h"
#include "suite/golden_updates.h"
#include "suite/line_diff.h"
#include "suite/quote.h"
#include "suite/settings.h"
#include "system/console.h"
#include "system/files.h"
#include "system/process.h"
#include "system/utf8.h"

namespace live {
namespace {

std::string read_or_fail(const std::filesystem::path& path, std::source_location where) {
  try {
    return read_file(path);
  } catch (const std::system_error& e) {
    fail(fmt::format("Failed to read {}: {}", path.string(), e.code().message()), where);
  }
}

std::atomic<bool> update_mode = false;
std::mutex updated_mutex;
std::vector<GoldenUpdate> updated;

/// Rewrites `path` with `bytes`, creating the golden directory if it is
/// missing, and notes `change` (what was there, what is now).
void rewrite(const std::filesystem::path& path, std::string_view bytes, std::string change,
             std::source_location where) {
  try {
    std::filesystem::create_directories(path.parent_path());
    replace_file(path, bytes);
  } catch (const std::system_error& e) {
    fail(fmt::format("cannot update {}: {}", path.string(), e.code().message()), where);
  }
  std::lock_guard lock(updated_mutex);
  updated.push_back({path, std::move(change)});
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
  if (!update_mode) {
    const int32_t golden =
        read_or_show([&] { return read_golden_exitcode(name, where); }, observed_exit_lines(output), where);
    if (output.exit_code() == golden) return;
    fail(fmt::format("{}\n  golden file: {}{}", exit_code_report(output, golden, message, true),
                     (golden_dir() / fmt::format("{}.exitcode", name)).string(), bless_line()),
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
  // Updating: a file that cannot be read or parsed is as stale as a wrong one.
  std::string before = "no file";
  try {
    const int32_t golden = read_golden_exitcode(name, where);
    if (golden == observed) return;
    before = fmt::format("{}", golden);
  } catch (const CaseFailure&) {
    if (std::filesystem::exists(golden_dir() / fmt::format("{}.exitcode", name))) before = "unreadable";
  }
  rewrite(golden_dir() / fmt::format("{}.exitcode", name), fmt::format("{}\n", observed),
          fmt::format("exit code {} \u2192 {}", before, observed), where);
}

void check_golden_stdout(std::string_view observed, std::string_view name, std::source_location where) {
  if (!update_mode) {
    const std::string expected = read_or_show(
        [&] { return read_golden_stdout(name, where); },
        fmt::format("  observed ({} byte{}): {}", observed.size(), observed.size() == 1 ? "" : "s",
                    visible(shorten(observed, kQuoteLimit))), where);
    if (observed == expected) return;
    const std::filesystem::path file = golden_dir() / fmt::format("{}.stdout", name);
    fail(fmt::format("{}\n{}{}", bytes_diff(observed, expected),
                     unified_diff(observed, expected, file.string(), "the tool's standard output", 200, colour_diffs()),
                     bless_line()),
         where);
  }
  std::string before;
  try {
    before = read_golden_stdout(name, where);
    if (before == observed) return;
  } catch (const CaseFailure&) {
  }
  const std::filesystem::path file = golden_dir() / fmt::format("{}.stdout", name);
  rewrite(file, observed, unified_diff(observed, before, "before", "after", 50, colour_diffs()), where);
}

void set_update_golden(bool on) { update_mode = on; }

std::vector<GoldenUpdate> updated_golden_files() {
  std::lock_guard lock(updated_mutex);
  return updated;
}

std::vector<std::filesystem::path> unread_golden_files() {
  std::vector<std::filesystem::path> unread;
  std::error_code error;
  const std::set<std::string> read = golden_files_read();
  for (const auto& entry : std::filesystem::directory_iterator(golden_dir(), error)) {
    // A directory below is another suite's golden directory, or nothing of ours.
    if (entry.is_directory(error)) continue;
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
  if (!code) fail(fmt::format("{} (in {}: {})", error, path.string(), visible(shorten(bytes, kQuoteLimit))), where);
  return *code;
}

std::string read_golden_stdout(const std::filesystem::path& dir, std::string_view name, std::source_location where) {
  return read_or_fail(dir / fmt::format("{}.stdout", name), where);
}

}  // namespace live
