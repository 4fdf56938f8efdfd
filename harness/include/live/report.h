// What a running case tells the runner's report beside pass or fail: the
// command it ran, how that ended and took, and the golden files it read.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace live {

class ToolCommand;
class ToolOutput;

/// `command` as one POSIX shell line a person can paste: the working
/// directory, the environment overrides and the arguments, each quoted.
std::string shell_line(const ToolCommand& command);

/// Records a run of the current case as report properties ("command",
/// "program", "args", "working_dir", "env", "exit_code", "duration_ms").
/// `output` is null when the tool could not be started. Outside a test it
/// does nothing.
void record_run(const ToolCommand& command, const ToolOutput* output, std::chrono::nanoseconds duration);

/// Records that the current case read golden file `file_name`
/// (property "golden_files", space-separated).
void record_golden_read(std::string_view file_name);

/// Per-thread facts about the case being run on this thread.
struct CaseRecord {
  std::string last_command;  ///< shell_line of the last run, if any
  std::vector<std::string> golden_files;  ///< in the order first read
};

/// The record of the case running on this thread; RegisteredCase resets it.
CaseRecord& current_case_record();

}  // namespace live
