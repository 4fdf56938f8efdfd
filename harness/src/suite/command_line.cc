#include "suite/command_line.h"

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "live/tool.h"
#include "suite/settings.h"
#include "system/files.h"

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
  if (!always && !word.empty() &&
      word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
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
std::string powershell_line(const std::optional<std::filesystem::path>& dir, const Env& env, std::string_view program,
                            std::span<const std::string> args) {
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

}  // namespace

std::string shell_line(const ToolCommand& command) {
  return command_line(command.working_dir(), command.env(), command.program(), command.args());
}

std::string suite_command_line(const SuiteSettings& settings, std::initializer_list<std::string> args) {
  return command_line(std::nullopt, settings.tool_environment, settings.program,
                      std::vector<std::string>(args.begin(), args.end()));
}

}  // namespace live
