/*
 * Collects a program, its arguments, directory and variables, then runs them as a child process.
 * The adders return the command itself, so calls chain, and run() copies what was gathered into a
 * ProcessSpec, which leaves the command unchanged. A run is timed and recorded both when it
 * returns output and when it ends in a RunError.
 */
#include "live/tool.h"

#include <chrono>

#include "live/home.h"
#include "live/report.h"
#include "live/text.h"

namespace live {

std::string ToolOutput::stdout_text() const { return decode_utf8_lossy(stdout_bytes()); }
std::string ToolOutput::stderr_text() const { return decode_utf8_lossy(stderr_bytes()); }

ToolCommand& ToolCommand::add_arg(std::string arg) {
  args_.push_back(std::move(arg));
  return *this;
}

ToolCommand& ToolCommand::set_working_dir(std::filesystem::path dir) {
  working_dir_ = std::move(dir);
  return *this;
}

ToolCommand& ToolCommand::set_env(std::string name, std::string value) {
  env_.emplace_back(std::move(name), std::move(value));
  return *this;
}

ToolOutput ToolCommand::run() const {
  ProcessSpec spec{program_, args_, {}, working_dir_};
  spec.env.assign(env_.begin(), env_.end());
  const auto start = std::chrono::steady_clock::now();
  try {
    ToolOutput output(run_process(spec));
    record_run(*this, &output, std::chrono::steady_clock::now() - start);
    return output;
  } catch (const RunError&) {
    // No output exists here, so a null pointer is recorded in its place; the rethrow leaves the
    // error to the caller.
    record_run(*this, nullptr, std::chrono::steady_clock::now() - start);
    throw;
  }
}

ToolCommand live_command(const std::filesystem::path& home_path) {
  ToolCommand command(tool_binary());
  command.add_arg("live")
      .set_env("HOME", home_path.string())
      .set_env("USERPROFILE", home_path.string())
      .set_env("KIV_HOME", (home_path / ".kiv").string());
  return command;
}

}  // namespace live
