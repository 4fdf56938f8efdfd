// One prepared run of the tool under test and what it produced.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "live/process.h"
#include "live/text.h"

namespace live {

/// What one run of the tool wrote and how it ended.
class ToolOutput {
 public:
  explicit ToolOutput(ProcessResult result) : result_(std::make_shared<const ProcessResult>(std::move(result))) {}
  explicit ToolOutput(std::shared_ptr<const ProcessResult> result) : result_(std::move(result)) {}

  /// The raw bytes of standard output and standard error.
  std::string_view stdout_bytes() const { return result_->out.view(); }
  std::string_view stderr_bytes() const { return result_->err.view(); }
  const ExitStatus& status() const { return result_->status; }

  /// The exit code, or -1 when the tool was ended by a signal.
  int32_t exit_code() const { return result_->status.code.value_or(-1); }
  /// The streams decoded as UTF-8, U+FFFD for ill-formed parts, untrimmed:
  /// views of the captured bytes when they are well-formed.
  LossyText stdout_text() const { return LossyText(stdout_bytes()); }
  LossyText stderr_text() const { return LossyText(stderr_bytes()); }

 private:
  // Shared with the case's record, which keeps the capture for its report.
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

  const std::string& program() const { return program_; }
  const std::vector<std::string>& args() const { return args_; }
  const std::vector<std::pair<std::string, std::string>>& env() const { return env_; }
  const std::optional<std::filesystem::path>& working_dir() const { return working_dir_; }

  /// Runs the tool to completion within the suite's timeout. Throws RunError
  /// when it cannot be started or awaited, when the timeout passes, or when
  /// something it started holds its output open after it exited; the
  /// message then quotes what it wrote, bounded.
  ToolOutput run() const;

 private:
  std::string program_;
  std::vector<std::string> args_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::optional<std::filesystem::path> working_dir_;
};

/// `tool_binary() live` with HOME and USERPROFILE set to `home_path` and
/// KIV_HOME to `home_path/.kiv`.
ToolCommand live_command(const std::filesystem::path& home_path);

}  // namespace live
