#include "suite/case_context.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <system_error>

#include "live/tool.h"
#include "suite/settings.h"
#include "system/files.h"
#include "system/process.h"

namespace live {
namespace {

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
  CaseContext& context = current_case();
  context.last_command = shell_line(command);
  context.capture = result;
  if (!in_test()) return;
  std::string args;
  for (const auto& arg : command.args()) {
    if (!args.empty()) args += ' ';
    args += shell_quote(arg);
  }
  std::string env;
  for (const auto& [name, value] : command.env()) env += fmt::format("{}{}={}", env.empty() ? "" : " ", name, shell_quote(value));
  testing::Test::RecordProperty("command", context.last_command);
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
  std::vector<std::string>& files = current_case().golden_files;
  if (std::find(files.begin(), files.end(), file_name) == files.end()) files.emplace_back(file_name);
  if (in_test()) testing::Test::RecordProperty("golden_files", fmt::format("{}", fmt::join(files, " ")));
}

std::set<std::string> golden_files_read() {
  std::lock_guard lock(read_mutex);
  return read_by_any_case;
}

CaseContext& current_case() {
  // A thread that is not running a case (a case's own helper thread, say)
  // still keeps its homes as the settings say.
  thread_local CaseContext context = [] {
    CaseContext fresh;
    fresh.keep_homes = suite_settings().keep_homes;
    return fresh;
  }();
  return context;
}

}  // namespace live
