// What a running case tells the runner's report beside pass or fail: the
// command it ran, how that ended and took, the golden files it read, and
// the homes it kept or could not remove. One context per thread, reset by
// the registry at the start of each case.
#pragma once

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace live {

class ToolCommand;
struct ProcessResult;

/// A golden file that --update-golden writes only once the case has passed
/// and its runs again have given the same output.
struct HeldGoldenWrite {
  std::filesystem::path path;
  std::string bytes;
  std::string change;  ///< what was there, what is now, for the summary
};

/// The facts about the case being run on this thread.
struct CaseContext {
  bool keep_homes = false;   ///< the case's homes stay (--keep-homes)
  std::string last_command;  ///< shell_line of the last run, if any
  std::string last_program;  ///< the program of the last run
  std::vector<std::filesystem::path> homes_made;  ///< every home the case made
  std::shared_ptr<const ProcessResult> capture;  ///< what the last run wrote
  bool pid_given_to_tool = false;  ///< a fixture handed the tool the suite's pid: "[PID]" in its snapshot
  std::vector<std::string> golden_files;         ///< in the order first read
  std::vector<HeldGoldenWrite> golden_writes;    ///< in update mode, until the case has shown it is stable
  std::vector<std::string> homes_left_behind;    ///< "<path> (<path>: <why>)" for each home that could not be removed
  std::vector<std::filesystem::path> homes_kept;  ///< under keep_homes
};

/// The context of the case running on this thread.
CaseContext& current_case();

/// `command` as one shell line a person can paste (POSIX shell; PowerShell on
/// Windows): the working directory, the environment overrides and the arguments, each quoted.
std::string shell_line(const ToolCommand& command);

/// This suite's program with `args`, as one line to paste (as shell_line),
/// with the variables the tool's fixtures read set as they are now.
std::string suite_command_line(std::initializer_list<std::string> args);

/// Records a run of the current case as report properties ("command",
/// "program", "args" (a JSON array of strings), "working_dir", "env" (a
/// JSON object), "exit_code", "duration_ms").
/// `result` is null when the tool could not be started; otherwise the case
/// keeps it, to save the full streams should the case fail. Outside a test
/// only the context is kept.
void record_run(const ToolCommand& command, std::shared_ptr<const ProcessResult> result,
                std::chrono::nanoseconds duration);

/// Records that the current case read golden file `file_name`
/// (property "golden_files", space-separated).
void record_golden_read(std::string_view file_name);

/// Every golden file some case in this process has read so far.
std::set<std::string> golden_files_read();

}  // namespace live
