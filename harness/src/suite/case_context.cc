#include "suite/case_context.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "live/tool.h"
#include "suite/command_line.h"
#include "suite/settings.h"
#include "suite/suite_run.h"
#include "system/process.h"

namespace live {
namespace {

bool in_test() { return testing::UnitTest::GetInstance()->current_test_info() != nullptr; }

}  // namespace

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
  testing::Test::RecordProperty("exit_code",
                                result ? fmt::format("{}", result->status.code.value_or(-1)) : "not started");
  if (result && !result->status.code) testing::Test::RecordProperty("signal", signal_name(result->status.signal));
  // Killed at the end of the run, silently when the case passes: the report still says so.
  if (result && result->leftovers_killed > 0)
    testing::Test::RecordProperty("leftovers_killed", result->leftovers_killed);
}

CaseContext& current_case() {
  // A thread of a case's own keeps its homes as the run's settings say.
  thread_local CaseContext context = [] {
    CaseContext fresh;
    const SuiteRun* run = ActiveRun::get();
    fresh.keep_homes = run != nullptr && run->settings().keep_homes;
    return fresh;
  }();
  return context;
}

void begin_case(SuiteRun& run) {
  CaseContext& context = current_case();
  context = {};
  context.run = &run;
  context.keep_homes = run.settings().keep_homes;
}

void end_case() { current_case() = {}; }

SuiteRun* current_run() {
  if (SuiteRun* run = current_case().run) return run;
  return ActiveRun::get();
}

const SuiteSettings& case_settings() {
  if (const SuiteRun* run = current_run()) return run->settings();
  static const SuiteSettings kDefaults;
  return kDefaults;
}

}  // namespace live
