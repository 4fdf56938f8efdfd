#include "live/report.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <system_error>

#include "live/files.h"
#include "live/home.h"
#include "live/output_runs.h"
#include "live/process.h"
#include "live/settings.h"
#include "live/tool.h"

namespace live {
namespace {

// Saving a failed case's output may take this long, so that a case whose
// run went to its deadline still ends before ctest's limit.
constexpr std::chrono::seconds kSaveBudget{10};

/// One word for a POSIX shell: single-quoted unless it is plainly safe.
std::string shell_quote(std::string_view word) {
  if (!word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                              "-_./=:+,@%") == std::string_view::npos) {
    return std::string(word);
  }
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

/// One word for PowerShell: single-quoted, a quote doubled, unless plainly
/// safe as an argument. A value assigned is always quoted: bare, it would be
/// run as a command.
std::string powershell_quote(std::string_view word, bool always = false) {
  if (!always && !word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                              "-_./\\:") == std::string_view::npos &&
      word.front() != '-') {
    return std::string(word);
  }
  std::string quoted = "'";
  for (char c : word) {
    quoted += c;
    if (c == '\'') quoted += '\'';
  }
  return quoted + "'";
}

/// The same run as one line for PowerShell 7.3 or newer, which passes each
/// argument to a program as it is.
std::string powershell_line(const ToolCommand& command) {
  std::string line;
  if (command.working_dir()) line = fmt::format("Set-Location {}; ", powershell_quote(utf8_of(*command.working_dir())));
  for (const auto& [name, value] : command.env()) line += fmt::format("$env:{} = {}; ", name, powershell_quote(value, true));
  line += "& " + powershell_quote(command.program());
  for (const auto& arg : command.args()) {
    line += ' ';
    line += powershell_quote(arg);
  }
  return line;
}

bool in_test() { return testing::UnitTest::GetInstance()->current_test_info() != nullptr; }

}  // namespace

std::string shell_line(const ToolCommand& command) {
  // Where paths are Windows paths, the line is for a Windows shell.
  constexpr bool kWindowsShell = std::filesystem::path::preferred_separator == '\\';
  if (kWindowsShell) return powershell_line(command);
  std::string line;
  if (command.working_dir()) line = fmt::format("cd {} && ", shell_quote(command.working_dir()->string()));
  for (const auto& [name, value] : command.env()) line += fmt::format("{}={} ", name, shell_quote(value));
  line += shell_quote(command.program());
  for (const auto& arg : command.args()) {
    line += ' ';
    line += shell_quote(arg);
  }
  return line;
}

void record_run(const ToolCommand& command, std::shared_ptr<const ProcessResult> result,
                std::chrono::nanoseconds duration) {
  CaseRecord& record = current_case_record();
  record.last_command = shell_line(command);
  record.capture = result;
  if (!in_test()) return;
  std::string args;
  for (const auto& arg : command.args()) {
    if (!args.empty()) args += ' ';
    args += shell_quote(arg);
  }
  std::string env;
  for (const auto& [name, value] : command.env()) env += fmt::format("{}{}={}", env.empty() ? "" : " ", name, shell_quote(value));
  testing::Test::RecordProperty("command", current_case_record().last_command);
  testing::Test::RecordProperty("program", command.program());
  testing::Test::RecordProperty("args", args);
  testing::Test::RecordProperty("working_dir", command.working_dir() ? command.working_dir()->string() : "");
  testing::Test::RecordProperty("env", env);
  testing::Test::RecordProperty("duration_ms",
                                fmt::format("{:.3f}", std::chrono::duration<double, std::milli>(duration).count()));
  testing::Test::RecordProperty("exit_code", result ? fmt::format("{}", result->status.code.value_or(-1)) : "not started");
  if (result && !result->status.code) testing::Test::RecordProperty("signal", signal_name(result->status.signal));
  // Killed at the end of the run, silently when the case passes: the report still says so.
  if (result && result->leftovers_killed > 0) testing::Test::RecordProperty("leftovers_killed", result->leftovers_killed);
}

namespace {
std::mutex read_mutex;
std::set<std::string> read_by_any_case;
}  // namespace

void record_golden_read(std::string_view file_name) {
  {
    std::lock_guard lock(read_mutex);
    read_by_any_case.emplace(file_name);
  }
  std::vector<std::string>& files = current_case_record().golden_files;
  if (std::find(files.begin(), files.end(), file_name) == files.end()) files.emplace_back(file_name);
  if (in_test()) testing::Test::RecordProperty("golden_files", fmt::format("{}", fmt::join(files, " ")));
}

std::set<std::string> golden_files_read() {
  std::lock_guard lock(read_mutex);
  return read_by_any_case;
}

CaseRecord& current_case_record() {
  thread_local CaseRecord record;
  return record;
}

namespace {

std::mutex capture_dir_mutex;

/// The directory for saved output: the configured one, or one made under the
/// temporary directory the first time it is needed.
std::filesystem::path saved_in;  // where capture_dir() last pointed

std::filesystem::path capture_dir() {
  std::lock_guard lock(capture_dir_mutex);
  if (!suite_settings().capture_dir.empty()) {
    const std::filesystem::path& dir = suite_settings().capture_dir;
    std::filesystem::create_directories(dir.parent_path());
    std::error_code error;
    // Made for us alone to write in, whatever the umask: saving refuses a
    // directory others may write to.
    if (std::filesystem::create_directory(dir, error)) {
      std::filesystem::permissions(dir, std::filesystem::perms(0755), error);
    }
    if (error) throw std::system_error(error, "cannot create " + dir.string());
    saved_in = dir;
  } else if (saved_in.empty()) {
    saved_in = make_output_run_dir(temp_root());
  }
  return saved_in;
}

}  // namespace

std::filesystem::path saved_output_dir() {
  std::lock_guard lock(capture_dir_mutex);
  return saved_in;
}

std::string keep_capture(std::string_view case_name, const ProcessResult& capture) {
  try {
    const std::filesystem::path dir_path = capture_dir();
    struct Stream {
      std::filesystem::path path;
      std::string_view bytes;
      std::size_t saved = 0;
    };
    Stream streams[] = {{dir_path / (std::string(case_name) + ".stdout"), capture.out.view()},
                        {dir_path / (std::string(case_name) + ".stderr"), capture.err.view()}};
    // The smaller stream first: it is whole even when the larger one is cut short.
    const bool err_first = streams[1].bytes.size() < streams[0].bytes.size();
    const Stream& first = streams[err_first ? 1 : 0];
    const Stream& second = streams[err_first ? 0 : 1];
    const NewFile files[] = {{first.path.filename().string(), first.bytes}, {second.path.filename().string(), second.bytes}};
    const std::vector<std::size_t> saved =
        save_new_files(dir_path, files, std::chrono::steady_clock::now() + kSaveBudget);
    streams[err_first ? 1 : 0].saved = saved[0];
    streams[err_first ? 0 : 1].saved = saved[1];
    if (streams[0].saved == streams[0].bytes.size() && streams[1].saved == streams[1].bytes.size()) {
      return fmt::format("the tool's full output: {} ({} bytes), {} ({} bytes)", streams[0].path.string(),
                         streams[0].bytes.size(), streams[1].path.string(), streams[1].bytes.size());
    }
    return fmt::format("the tool's output, cut short after {} s of saving: {} ({} of {} bytes), {} ({} of {} bytes)",
                       kSaveBudget.count(), streams[0].path.string(), streams[0].saved, streams[0].bytes.size(),
                       streams[1].path.string(), streams[1].saved, streams[1].bytes.size());
  } catch (const std::exception& e) {
    return fmt::format("the tool's full output could not be saved: {}", e.what());
  }
}

}  // namespace live
