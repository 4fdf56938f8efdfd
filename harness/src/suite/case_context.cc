#include "suite/case_context.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <span>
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

using Env = std::vector<std::pair<std::string, std::string>>;

/// A line for PowerShell 7.3 or newer, which passes each argument to a
/// program as it is.
std::string powershell_line(const std::optional<std::filesystem::path>& dir, const Env& env,
                            std::string_view program, std::span<const std::string> args) {
  std::string line;
  if (dir) line = fmt::format("Set-Location {}; ", powershell_quote(utf8_of(*dir)));
  for (const auto& [name, value] : env) line += fmt::format("$env:{} = {}; ", name, powershell_quote(value, true));
  line += "& " + powershell_quote(program);
  for (const auto& arg : args) line += ' ' + powershell_quote(arg);
  return line;
}

/// One line a person can paste: for a POSIX shell, or for PowerShell where
/// paths are Windows paths.
std::string command_line(const std::optional<std::filesystem::path>& dir, const Env& env, std::string_view program,
                         std::span<const std::string> args) {
  constexpr bool kWindowsShell = std::filesystem::path::preferred_separator == '\\';
  if (kWindowsShell) return powershell_line(dir, env, program, args);
  std::string line;
  if (dir) line = fmt::format("cd {} && ", shell_quote(dir->string()));
  for (const auto& [name, value] : env) line += fmt::format("{}={} ", name, shell_quote(value));
  line += shell_quote(program);
  for (const auto& arg : args) line += ' ' + shell_quote(arg);
  return line;
}

bool in_test() { return testing::UnitTest::GetInstance()->current_test_info() != nullptr; }

}  // namespace

std::string shell_line(const ToolCommand& command) {
  return command_line(command.working_dir(), command.env(), command.program(), command.args());
}

std::string suite_command_line(std::initializer_list<std::string> args) {
  const SuiteSettings& settings = suite_settings();
  return command_line(std::nullopt, settings.tool_environment, settings.program,
                      std::vector<std::string>(args.begin(), args.end()));
}

void record_run(const ToolCommand& command, std::shared_ptr<const ProcessResult> result,
                std::chrono::nanoseconds duration) {
  CaseContext& context = current_case();
  context.last_command = shell_line(command);
  context.last_program = command.program();
  context.capture = result;
  if (!in_test()) return;
  // The arguments and overrides as JSON, so that a report's reader gets them
  // back one by one, spaces and quotes included.
  const auto as_json = [](const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  nlohmann::json env = nlohmann::json::object();
  for (const auto& [name, value] : command.env()) env[name] = value;
  testing::Test::RecordProperty("command", context.last_command);
  testing::Test::RecordProperty("program", command.program());
  testing::Test::RecordProperty("args", as_json(command.args()));
  testing::Test::RecordProperty("working_dir", command.working_dir() ? command.working_dir()->string() : "");
  testing::Test::RecordProperty("env", as_json(env));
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
