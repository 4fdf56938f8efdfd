// Commands as one line a person can paste: the run a failure reproduces,
// and the suite command that blesses it.
#pragma once

#include <initializer_list>
#include <string>

namespace live {

class ToolCommand;
struct SuiteSettings;

/// `command` as one shell line a person can paste (POSIX shell; PowerShell on
/// Windows): the working directory, the environment overrides and the arguments, each quoted.
std::string shell_line(const ToolCommand& command);

/// The suite's program of `settings` with `args`, as one line to paste (as
/// shell_line), with the variables the tool's fixtures read set as they are now.
std::string suite_command_line(const SuiteSettings& settings, std::initializer_list<std::string> args);

}  // namespace live
