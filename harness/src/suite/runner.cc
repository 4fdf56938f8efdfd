#include "live/case.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "suite/golden_updates.h"
#include "suite/registry.h"
#include "suite/report_file.h"
#include "suite/saved_output.h"
#include "suite/selection.h"
#include "suite/settings.h"
#include "system/console.h"
#include "system/home_dir.h"

namespace live {
namespace {

constexpr std::string_view kHelp =
    "\nSuite options:\n"
    "  --timeout=<seconds>\n"
    "      The longest one run of the tool may take (default 30, 0: no limit; the\n"
    "      environment's LIVE_TIMEOUT when this option is not given). When it\n"
    "      passes, the tool and everything it started are killed and the case fails.\n"
    "  --max-output=<size>\n"
    "      The most one run may write to each of its streams, in bytes or with K, M\n"
    "      or G (default 1G, 0: no cap; the environment's LIVE_MAX_OUTPUT when this\n"
    "      option is not given). Past it, everything is killed and the case fails.\n"
    "  --keep-homes\n"
    "      Keep every case's home directory and print its path (or set LIVE_KEEP_HOMES\n"
    "      to 1, true, yes or on).\n"
    "  --update-golden\n"
    "      Where the tool's exit code or standard output differs from a golden file,\n"
    "      or its whole output from the case's snapshot, rewrite that file instead of\n"
    "      failing (a missing snapshot is written); every other check still runs.\n"
    "      Refused when CI is set. Works with --gtest_filter.\n"
    "  --snapshots=<off|present|require>\n"
    "      When a case's whole output is compared with its snapshot,\n"
    "      <golden dir>/<golden name>.snap, after the case's own checks passed:\n"
    "      never, when the case has one (default), or always, a case without one\n"
    "      failing (the environment's LIVE_SNAPSHOTS when this option is not given).\n"
    "  --snapshot-runs=<count>\n"
    "      How many more times --update-golden runs a case before writing its\n"
    "      snapshot, writing nothing when an output differs (default 2; the\n"
    "      environment's LIVE_SNAPSHOT_RUNS when this option is not given).\n";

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

/// GTEST_TOTAL_SHARDS as a number; 1 when it is unset or not a number.
long shard_total() {
  const char* text = std::getenv("GTEST_TOTAL_SHARDS");
  if (text == nullptr) return 1;
  char* end = nullptr;
  const long total = std::strtol(text, &end, 10);
  return end != text && *end == '\0' && total > 1 ? total : 1;
}

/// The lines a diff removes and adds, without its headers, hunk positions
/// and context: the same change made to many files has the same key.
std::string change_key(std::string_view diff) {
  std::string key;
  for (std::size_t at = 0; at < diff.size();) {
    const std::size_t end = std::min(diff.find('\n', at), diff.size());
    const std::string_view line = diff.substr(at, end - at);
    if ((line.starts_with('-') && !line.starts_with("---")) || (line.starts_with('+') && !line.starts_with("+++")) ||
        (!line.starts_with(' ') && !line.starts_with("@@") && !line.starts_with("---") && !line.starts_with("+++"))) {
      key += line;
      key += '\n';
    }
    at = end + 1;
  }
  return key;
}

/// Files and what changed in each, shown with each distinct change once:
/// one file with its whole change, several with the list of files and the
/// lines the change removes and adds.
void print_grouped(std::string_view heading, const std::vector<std::pair<std::filesystem::path, std::string>>& changes) {
  std::vector<std::pair<std::string, std::vector<std::size_t>>> groups;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const std::string key = change_key(changes[i].second);
    auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == key; });
    if (group == groups.end()) {
      groups.push_back({key, {i}});
    } else {
      group->second.push_back(i);
    }
  }
  for (const auto& [key, members] : groups) {
    if (members.size() == 1) {
      const auto& [path, change] = changes[members.front()];
      fmt::print("{}: {}\n{}{}", heading, path.string(), change, change.ends_with('\n') ? "" : "\n");
      continue;
    }
    fmt::print("{}, the same change in {} files:\n", heading, members.size());
    for (const std::size_t i : members) fmt::print("  {}\n", changes[i].first.string());
    fmt::print("{}", key);
  }
}

/// After --update-golden: what was rewritten, and which cases failed, since
/// a case stops at its first failing check and nothing after it is compared
/// or written.
void print_update_summary(std::span<const CaseEntry> cases) {
  const auto updated = updated_golden_files();
  std::vector<std::string> failed;
  const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
  for (int i = 0; i < unit.total_test_suite_count(); ++i) {
    const testing::TestSuite& suite = *unit.GetTestSuite(i);
    for (int j = 0; j < suite.total_test_count(); ++j) {
      const testing::TestInfo& test = *suite.GetTestInfo(j);
      if (!test.should_run() || !test.result()->Failed()) continue;
      std::string why = "failed";
      for (int k = 0; k < test.result()->total_part_count(); ++k) {
        const testing::TestPartResult& part = test.result()->GetTestPartResult(k);
        if (!part.failed()) continue;
        std::string_view message = part.message();
        // ADD_FAILURE's own first line says only that.
        if (message.starts_with("Failed\n")) message.remove_prefix(7);
        why = std::string(message.substr(0, message.find('\n')));
        break;
      }
      failed.push_back(fmt::format("  {}.{}: {}", suite.name(), test.name(), why));
    }
  }
  if (updated.empty() && failed.empty()) fmt::print("golden files: all up to date\n");
  std::vector<std::pair<std::filesystem::path, std::string>> changes;
  for (const auto& file : updated) changes.emplace_back(file.path, file.change);
  print_grouped("golden file updated", changes);
  if (!failed.empty()) {
    fmt::print("golden files: {} case{} failed, and --update-golden wrote nothing for {} "
               "(fix the tool or the case, then update again):\n{}\n",
               failed.size(), failed.size() == 1 ? "" : "s", failed.size() == 1 ? "it" : "them",
               fmt::join(failed, "\n"));
  }
  // Stale perhaps, or read by cases the filter left out: named, never
  // deleted; counted only when a filter left cases out, which may read them.
  const auto unread = unread_golden_files();
  if (!unread.empty() && selected_count(GTEST_FLAG_GET(filter), cases) < cases.size()) {
    fmt::print("{} golden file{} not read by the cases run (the filter left cases out, which may read {}; a run "
               "without a filter names any that no case reads)\n",
               unread.size(), unread.size() == 1 ? "" : "s", unread.size() == 1 ? "it" : "them");
  } else {
    for (const auto& path : unread) fmt::print("golden file not read by any case run: {}\n", path.string());
  }
}

}  // namespace

int run_suite(int argc, char** argv, std::span<const CaseEntry> cases, std::string_view tool_help,
              std::span<const std::string_view> tool_environment) {
  watch_interrupts();  // before any other thread exists
  use_binary_streams();
  // GoogleTest opens its report as it reads its flags: a report name of this
  // run's own must be among them. The flags are read here the way it reads
  // them (the variable, then the last option given), and the name added last.
  std::string output = std::getenv("GTEST_OUTPUT") ? std::getenv("GTEST_OUTPUT") : "";
  std::string filter = std::getenv("GTEST_FILTER") ? std::getenv("GTEST_FILTER") : "*";
  bool listing = std::getenv("GTEST_LIST_TESTS") != nullptr;
  // Where the repeat count came from and as it was written, should it be 0.
  std::pair<std::string, std::string> repeat{"GTEST_REPEAT",
                                             std::getenv("GTEST_REPEAT") ? std::getenv("GTEST_REPEAT") : ""};
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--gtest_output=")) output = arg.substr(15);
    if (arg.starts_with("--gtest_filter=")) filter = arg.substr(15);
    if (arg.starts_with("--gtest_repeat=")) repeat = {"--gtest_repeat", std::string(arg.substr(15))};
    if (arg == "--gtest_list_tests") listing = true;
  }
  const std::string_view single_case = single_selected(with_bare_case_names(filter), cases);
  std::optional<ReportFile> report;
  std::vector<std::string> own_args;
  if (!listing) {
    report.emplace(output, argv[0], single_case);
    own_args.push_back("--gtest_output=" + report->gtest_output());
  }
  std::vector<char*> args(argv, argv + argc);
  for (std::string& arg : own_args) args.push_back(arg.data());
  args.push_back(nullptr);
  argc = static_cast<int>(args.size()) - 1;
  argv = args.data();
  testing::InitGoogleTest(&argc, argv);  // takes out the flags it knows
  // Checked on every start, listing too: the build lists the cases, so a
  // forgotten row fails the build with what to do.
  if (const std::vector<std::string> errors = registry_errors(cases); !errors.empty()) {
    for (const std::string& error : errors) fmt::print(stderr, "{}: {}\n", argv[0], error);
    return 2;
  }
  SuiteSettings settings;
  for (const std::string_view name : tool_environment) {
    if (const char* value = std::getenv(std::string(name).c_str())) settings.tool_environment.emplace_back(name, value);
  }
  bool update = false;
  // Each setting from its flag, else from its variable; the flag wins.
  struct Given {
    std::string_view text;
    std::string source;
  };
  const auto from_env = [](const char* name) -> std::optional<Given> {
    if (const char* value = std::getenv(name)) return Given{value, name};
    return std::nullopt;
  };
  std::optional<Given> timeout_text = from_env("LIVE_TIMEOUT");
  std::optional<Given> max_output_text = from_env("LIVE_MAX_OUTPUT");
  std::optional<Given> keep_homes_text = from_env("LIVE_KEEP_HOMES");
  std::optional<Given> snapshots_text = from_env("LIVE_SNAPSHOTS");
  std::optional<Given> snapshot_runs_text = from_env("LIVE_SNAPSHOT_RUNS");
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--update-golden") {
      update = true;
    } else if (arg == "--keep-homes") {
      keep_homes_text = Given{"1", "--keep-homes"};
    } else if (arg.starts_with("--timeout=")) {
      timeout_text = Given{arg.substr(10), "--timeout"};
    } else if (arg.starts_with("--max-output=")) {
      max_output_text = Given{arg.substr(13), "--max-output"};
    } else if (arg.starts_with("--snapshots=")) {
      snapshots_text = Given{arg.substr(12), "--snapshots"};
    } else if (arg.starts_with("--snapshot-runs=")) {
      snapshot_runs_text = Given{arg.substr(16), "--snapshot-runs"};
    } else if (arg == "--help" || arg == "-h" || arg == "-?") {
      fmt::print("{}{}", kHelp, tool_help);  // after GoogleTest's own flags
      return 0;
    } else {
      fmt::print(stderr, "{}: unknown argument '{}' (see --help)\n", argv[0], arg);
      return 2;
    }
  }
  // Applies `parse` to a given setting; false after a usage error.
  const auto apply = [&](const std::optional<Given>& given, auto parse, auto& into) {
    if (!given) return true;
    std::string error;
    auto value = parse(given->text, &error);
    if (!value) {
      fmt::print(stderr, "{}: {}: {}\n", argv[0], given->source, error);
      return false;
    }
    into = *value;
    return true;
  };
  if (!apply(timeout_text, parse_timeout, settings.timeout) ||
      !apply(max_output_text, parse_size, settings.max_output) ||
      !apply(keep_homes_text, parse_switch, settings.keep_homes) ||
      !apply(snapshots_text, parse_snapshot_mode, settings.snapshots) ||
      !apply(snapshot_runs_text, parse_runs, settings.snapshot_runs)) {
    return 2;
  }
  if (update && std::getenv("CI") != nullptr) {
    fmt::print(stderr,
               "{}: --update-golden is refused when CI is set: update golden files on a desk, "
               "review the diff and commit it\n",
               argv[0]);
    return 1;
  }
  if (report && !report->refusal().empty()) {
    fmt::print(stderr, "{}: {}\n", argv[0], report->refusal());
    return 2;
  }
  filter = GTEST_FLAG_GET(filter);
  GTEST_FLAG_SET(filter, with_bare_case_names(filter));
  if (!GTEST_FLAG_GET(list_tests) && selected_count(GTEST_FLAG_GET(filter), cases) == 0) {
    // A run of nothing would pass; a sharded run whose share is empty is fine.
    fmt::print(stderr, "{}: the filter '{}' selects none of the {} cases (see --gtest_list_tests)\n", argv[0], filter,
               cases.size());
    return 1;
  }
  if (!GTEST_FLAG_GET(list_tests) && GTEST_FLAG_GET(repeat) == 0) {
    // Repeated no times, the selected cases would not run, and the run would pass.
    // A count seen nowhere here came from a --gtest_flagfile.
    const bool seen = !repeat.second.empty() && GTEST_FLAG_GET(flagfile).empty();
    fmt::print(stderr, "{}: the repeat count '{}' ({}) runs none of the {} cases (give 1 or more, or -1 for ever)\n",
               argv[0], seen ? repeat.second : "0", seen ? repeat.first : "--gtest_repeat, GTEST_REPEAT or a flag file",
               cases.size());
    return 1;
  }
  if (const long shards = shard_total(); !GTEST_FLAG_GET(list_tests) && !single_case.empty() && shards > 1) {
    // GoogleTest would shard the one selected case: every share but one
    // would be empty and pass. That is how ctest, which runs each case on
    // its own, would shard.
    fmt::print(stderr,
               "{}: GTEST_TOTAL_SHARDS={} splits the selected cases between {} runs, but this run selects one case "
               "({}), as ctest runs every case: all runs but one would test nothing and pass. Shard ctest's tests "
               "instead (share k of {}: ctest -I k,,{} with GTEST_TOTAL_SHARDS unset), or run {} itself, without "
               "a filter, with GTEST_TOTAL_SHARDS and GTEST_SHARD_INDEX\n",
               argv[0], shards, shards, single_case, shards, shards, argv[0]);
    return 1;
  }
  if (!GTEST_FLAG_GET(list_tests)) {
    // Homes that ended suites could not remove in time go now, bounded, so
    // that leftovers never pile up; what is still left goes on a later run.
    try {
      remove_leftover_homes(temp_root(), std::chrono::steady_clock::now() + kLeftoverBudget);
    } catch (const std::system_error&) {
      // No temporary directory: no leftovers, and each case says why it fails.
    }
  }
  // A case's own directory is named with the program too: two suites may
  // have a case of the same name.
  const std::string program_stem = std::filesystem::path(argv[0]).stem().string();
  choose_saved_output_dir(output, program_stem,
                          single_case.empty() ? "" : fmt::format("{}.{}", program_stem, single_case));
  settings.program = argv[0];
  set_suite_settings(std::move(settings));
  set_update_golden(update);
  register_cases(cases);
  int result = RUN_ALL_TESTS();
  // An interruption during the cases ends the run here: no report of a run
  // cut short is put in place.
  await_interruption();
  if (const std::optional<std::string> unwritten = report ? report->finish() : std::nullopt) {
    fmt::print(stderr, "{}: {}\n", argv[0], *unwritten);
    result = 1;
  }
  if (const std::filesystem::path saved = saved_output_dir(); !saved.empty()) {
    fmt::print("the full output of the failed cases is in {}\n", saved.string());
  }
  if (!update && !GTEST_FLAG_GET(list_tests) && shard_total() == 1 && result == 0 &&
      selected_count(GTEST_FLAG_GET(filter), cases) == cases.size()) {
    // Every case ran, and to its end: a golden file none of them read (a
    // snapshot of a case renamed, say) checks nothing, which should not go
    // unsaid. A case that failed may have stopped before reading its own.
    for (const auto& path : unread_golden_files()) fmt::print("golden file not read by any case: {}\n", path.string());
  }
  if (update) {
    print_update_summary(cases);
  } else if (const auto differing = snapshot_differences(); differing.size() > 1) {
    // Many snapshots often differ the same way (one reworded line): each
    // distinct difference once.
    std::vector<std::pair<std::filesystem::path, std::string>> changes;
    for (const auto& difference : differing) changes.emplace_back(difference.path, difference.diff);
    fmt::print("{} snapshots differ from the tool's output:\n", differing.size());
    print_grouped("snapshot differs", changes);
  }
  return result;
}

}  // namespace live
