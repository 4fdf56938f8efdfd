// The suite's process entry: one run of the suite, step by step.
#include "live/case.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "suite/leftover_sweep.h"
#include "suite/registry.h"
#include "suite/report_file.h"
#include "suite/run_refusals.h"
#include "suite/run_summary.h"
#include "suite/saved_output.h"
#include "suite/selection.h"
#include "suite/settings.h"
#include "suite/suite_run.h"
#include "system/console.h"
#include "system/environment.h"
#include "system/process.h"

namespace live {
namespace {

/// GoogleTest's flags that the suite must know before GoogleTest reads
/// them, read the way it reads them: the variable, then the last option given
/// (listing has no variable: GoogleTest reads none for it).
struct GtestFlagsGiven {
  std::string output;
  std::string filter = "*";
  bool listing = false;
  RepeatSource repeat{"GTEST_REPEAT", ""};
};

GtestFlagsGiven gtest_flags_given(int argc, char** argv) {
  GtestFlagsGiven given;
  if (const char* output = std::getenv("GTEST_OUTPUT")) given.output = output;
  if (const char* filter = std::getenv("GTEST_FILTER")) given.filter = filter;
  if (const char* repeat = std::getenv("GTEST_REPEAT")) given.repeat.second = repeat;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--gtest_output=")) given.output = arg.substr(15);
    if (arg.starts_with("--gtest_filter=")) given.filter = arg.substr(15);
    if (arg.starts_with("--gtest_repeat=")) given.repeat = {"--gtest_repeat", std::string(arg.substr(15))};
    if (arg == "--gtest_list_tests") given.listing = true;
  }
  return given;
}

/// The one case `filter` selects among `cases`, if it selects exactly one.
std::string_view single_selected(std::string_view filter, std::span<const CaseEntry> cases) {
  std::string_view found;
  for (const CaseEntry& entry : cases) {
    if (!filter_matches(filter, fmt::format("{}.{}", kSuiteName, entry.name))) continue;
    if (!found.empty()) return {};
    found = entry.name;
  }
  return found;
}

/// Decides how the runs' processes are held and says so, once per run of
/// the suite, on its output and in its report.
void say_containment(const SuiteSettings& settings) {
  std::optional<std::uint64_t> max_processes;
  if (settings.max_processes) max_processes = *settings.max_processes;
  const Containment containment = contain_runs(kTempNames.prefix, settings.cgroups, max_processes);
  fmt::print("processes: {}\n", containment.said);
  if (!containment.leftovers.empty()) fmt::print("{}\n", containment.leftovers);
  std::fflush(stdout);
  testing::Test::RecordProperty("containment", containment.kind);
}

}  // namespace

int run_suite(int argc, char** argv, std::span<const CaseEntry> cases, std::string_view tool_help,
              std::span<const std::string_view> tool_environment) {
  watch_interrupts();  // before any other thread exists
  fix_file_mode_mask();
  use_binary_streams();
  // GoogleTest opens its report as it reads its flags: a report name of this
  // run's own must be among them, added last.
  const GtestFlagsGiven given = gtest_flags_given(argc, argv);
  const std::string_view single_case = single_selected(with_bare_case_names(given.filter), cases);
  std::optional<ReportFile> report;
  std::vector<std::string> own_args;
  if (!given.listing) {
    report.emplace(given.output, argv[0], single_case);
    own_args.push_back("--gtest_output=" + report->gtest_output());
  }
  std::vector<char*> args(argv, argv + argc);
  for (std::string& arg : own_args) args.push_back(arg.data());
  args.push_back(nullptr);
  argc = static_cast<int>(args.size()) - 1;
  argv = args.data();
  testing::InitGoogleTest(&argc, argv);  // takes out the flags it knows
  const std::string_view program = argv[0];
  const auto error = [&](std::string_view message, int status) {
    fmt::print(stderr, "{}: {}\n", program, message);
    return status;
  };
  // Checked on every start, listing too: the build lists the cases, so a
  // forgotten row fails the build with what to do.
  if (const std::vector<std::string> errors = registry_errors(cases); !errors.empty()) {
    for (const std::string& message : errors) error(message, 2);
    return 2;
  }
  const std::vector<std::string_view> suite_args(argv + 1, argv + argc);
  auto parsed = parse_suite_options(
      suite_args, [](const char* name) { return std::getenv(name); }, tool_environment);
  if (const auto* usage = std::get_if<UsageError>(&parsed)) return error(usage->message, usage->status);
  SuiteOptions& options = std::get<SuiteOptions>(parsed);
  if (options.help) {
    fmt::print("{}{}", kOptionsHelp, tool_help);  // after GoogleTest's own flags
    return 0;
  }
  if (report && !report->refusal().empty()) return error(report->refusal(), 2);
  const long shards = shard_total();
  const std::string filter = GTEST_FLAG_GET(filter);
  GTEST_FLAG_SET(filter, with_bare_case_names(filter));
  if (!GTEST_FLAG_GET(list_tests)) {
    if (const std::optional<std::string> refusal =
            run_refusal(program, cases, filter, GTEST_FLAG_GET(filter), GTEST_FLAG_GET(repeat), given.repeat,
                        !GTEST_FLAG_GET(flagfile).empty(), shards, single_case)) {
      return error(*refusal, 1);
    }
  }
  options.settings.program = program;
  // A case's own directory is named with the program too: two suites may
  // have a case of the same name.
  const std::string program_stem = std::filesystem::path(program).stem().string();
  const std::optional<std::size_t> max_saved_output = options.settings.max_saved_output;
  SuiteRun run(std::move(options), cases, GTEST_FLAG_GET(filter),
               SavedOutput(given.output, program_stem,
                           single_case.empty() ? "" : fmt::format("{}.{}", program_stem, single_case),
                           max_saved_output));
  register_cases(run);
  const ActiveRun active(run);
  if (!GTEST_FLAG_GET(list_tests)) say_containment(run.settings());
  // Beside the cases, never past them; a listing runs none.
  std::optional<LeftoverSweeper> sweeper;
  if (!GTEST_FLAG_GET(list_tests)) sweeper.emplace();
  int result = RUN_ALL_TESTS();
  // An interruption during the cases ends the run here: no report of a run
  // cut short is put in place.
  await_interruption();
  if (const std::string swept = sweeper ? sweeper->finish() : ""; !swept.empty()) fmt::print("{}\n", swept);
  if (const std::optional<std::string> unwritten = report ? report->finish() : std::nullopt) {
    result = error(*unwritten, 1);
  }
  print_run_summary(run, result, !GTEST_FLAG_GET(list_tests) && shards == 1);
  return result;
}

}  // namespace live
