// What a running case keeps beside pass or fail: the run of the suite it
// belongs to, the command it ran and what that wrote, the golden files it
// read and will write, and the homes it kept or could not remove. One
// context per thread, set by the registry at the start of each case.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "system/tree_state.h"

namespace live {

class SuiteRun;
class ToolCommand;
struct ProcessResult;
struct SuiteSettings;

/// A golden file that --update-golden writes only once the case has passed
/// and its runs again have given the same output.
struct HeldGoldenWrite {
  std::filesystem::path path;
  std::string bytes;
  std::string change;         ///< what was there, what is now, for the summary
  std::string changed_lines;  ///< the lines the change removes and adds
};

/// The facts about the case being run on this thread.
struct CaseContext {
  /// The run of the suite whose case this thread runs; null on a thread that
  /// runs no case (a case's own helper thread, a unit test).
  SuiteRun* run = nullptr;
  bool keep_homes = false;   ///< the case's homes stay (--keep-homes)
  bool rerunning = false;    ///< run again to show its output is stable: golden files compared, never written
  std::string last_command;  ///< shell_line of the last run, if any
  std::string last_program;  ///< the program of the last run
  std::vector<std::filesystem::path> homes_made;  ///< every home the case made
  std::shared_ptr<const ProcessResult> capture;   ///< what the last run wrote
  /// What the last run changed in the case's homes, when they were read
  /// for its snapshot; or why that could not be told.
  std::shared_ptr<const std::vector<TreeChange>> home_changes;
  std::string home_unread;
  bool pid_given_to_tool = false;              ///< a fixture handed the tool the suite's pid: "[PID]" in its snapshot
  std::vector<std::string> golden_files;       ///< in the order first read
  std::vector<HeldGoldenWrite> golden_writes;  ///< in update mode, until the case has shown it is stable
  std::vector<std::string> homes_left_behind;  ///< "<path> (<path>: <why>)" for each home that could not be removed
  std::vector<std::filesystem::path> homes_kept;  ///< under keep_homes
  /// Where each JSON value the case looked up lies in the answer it came
  /// from ("options[1].label"), by address.
  std::unordered_map<const void*, std::string> json_paths;
};

/// The context of the case running on this thread.
CaseContext& current_case();

/// Starts a case of `run` on this thread with a fresh context.
void begin_case(SuiteRun& run);

/// Ends the case on this thread: its context is let go.
void end_case();

/// The run of the suite this thread works for: its case's, or on a thread
/// of a case's own, the run that is active (ActiveRun); null outside one.
SuiteRun* current_run();

/// The settings this thread runs with: those of current_run(), or the defaults.
const SuiteSettings& case_settings();

/// Records a run of the current case as report properties ("command",
/// "program", "args" (a JSON array of strings), "working_dir", "env" (a
/// JSON object), "exit_code", "duration_ms").
/// `result` is null when the tool could not be started; otherwise the case
/// keeps it, to save the full streams should the case fail. Outside a test
/// only the context is kept.
void record_run(const ToolCommand& command, std::shared_ptr<const ProcessResult> result,
                std::chrono::nanoseconds duration);

}  // namespace live
