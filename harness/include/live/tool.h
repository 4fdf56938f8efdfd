// One prepared run of the tool under test, what it produced, and the checks
// on it. Their messages quote the tool's output only on failure, and then
// boundedly (see excerpt), whatever the tool wrote.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "live/text.h"

namespace live {

struct ProcessResult;

/// What one run of the tool wrote and how it ended.
class ToolOutput {
 public:
  explicit ToolOutput(std::shared_ptr<const ProcessResult> result) : result_(std::move(result)) {}

  /// The raw bytes of standard output and standard error.
  std::string_view stdout_bytes() const;
  std::string_view stderr_bytes() const;

  /// The exit code, or -1 when the tool was ended by a signal.
  int32_t exit_code() const;
  /// The streams decoded as UTF-8, U+FFFD for ill-formed parts, untrimmed:
  /// views of the captured bytes when they are well-formed.
  LossyText stdout_text() const { return LossyText(stdout_bytes()); }
  LossyText stderr_text() const { return LossyText(stderr_bytes()); }

  /// Everything the run produced; shared with the case's context, which
  /// keeps it for the report of a failure.
  const ProcessResult& result() const { return *result_; }

 private:
  std::shared_ptr<const ProcessResult> result_;
};

/// One prepared run of the tool under test.
class ToolCommand {
 public:
  explicit ToolCommand(std::string program) : program_(std::move(program)) {}

  /// Appends the next argument.
  ToolCommand& add_arg(std::string arg);
  /// Sets the child's working directory.
  ToolCommand& set_working_dir(std::filesystem::path dir);
  /// Sets `name` in the child's environment, on top of the inherited one.
  ToolCommand& set_env(std::string name, std::string value);
  /// What a failure to start the tool adds when its path is empty: where
  /// that path came from.
  ToolCommand& set_empty_program_hint(std::string hint);

  const std::string& program() const { return program_; }
  const std::vector<std::string>& args() const { return args_; }
  const std::vector<std::pair<std::string, std::string>>& env() const { return env_; }
  const std::optional<std::filesystem::path>& working_dir() const { return working_dir_; }

  /// Runs the tool to completion within the suite's timeout and output cap.
  /// Throws std::runtime_error when it cannot be started or awaited, when
  /// the timeout or the cap passes, or when something it started holds its
  /// output open after it exited or outlives it; the message then quotes
  /// what it wrote, bounded.
  ToolOutput run() const;

 private:
  std::string program_;
  std::vector<std::string> args_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::optional<std::filesystem::path> working_dir_;
  std::string empty_program_hint_;
};

/// Equality check of the run's exit code (first) against `expected`. On a
/// difference the case fails with `message` (possibly empty), then the
/// observed code, naming the signal that ended the tool if one did, and the
/// expected one, then what the tool wrote on standard error (if anything).
void check_exit_code(const ToolOutput& output, int32_t expected, std::string_view message = {},
                     std::source_location where = std::source_location::current());

/// check_exit_code whose message is `message_template` with its `{}` taken by
/// the tool's standard error (so it is not repeated after the two sides).
void check_exit_code_showing_stderr(const ToolOutput& output, int32_t expected, std::string_view message_template,
                                    std::source_location where = std::source_location::current());

/// Plain condition: `text` holds at least one of `markers` (exact,
/// case-sensitive). Otherwise the report is `message_template` with its `{}`
/// taken by `text`, bounded, then a line naming the markers looked for.
void check_contains(const LossyText& text, std::initializer_list<std::string_view> markers,
                    std::string_view message_template, std::source_location where = std::source_location::current());

}  // namespace live
