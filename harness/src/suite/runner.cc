#include "live/case.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "suite/golden_updates.h"
#include "suite/registry.h"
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
    "      rewrite that file instead of failing; every other check still runs.\n"
    "      Refused when CI is set. Works with --gtest_filter.\n";

}  // namespace

int run_suite(int argc, char** argv, std::span<const CaseEntry> cases, std::string_view tool_help) {
  watch_interrupts();  // before any other thread exists
  use_binary_streams();
  testing::InitGoogleTest(&argc, argv);  // takes out the flags it knows
  SuiteSettings settings;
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
      !apply(keep_homes_text, parse_switch, settings.keep_homes)) {
    return 2;
  }
  if (update && std::getenv("CI") != nullptr) {
    fmt::print(stderr,
               "{}: --update-golden is refused when CI is set: update golden files on a desk, "
               "review the diff and commit it\n",
               argv[0]);
    return 1;
  }
  const std::string filter = GTEST_FLAG_GET(filter);
  GTEST_FLAG_SET(filter, with_bare_case_names(filter));
  if (!GTEST_FLAG_GET(list_tests) && selected_count(GTEST_FLAG_GET(filter), cases) == 0) {
    // A run of nothing would pass; a sharded run whose share is empty is fine.
    fmt::print(stderr, "{}: the filter '{}' selects none of the {} cases (see --gtest_list_tests)\n", argv[0], filter,
               cases.size());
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
  choose_saved_output_dir(GTEST_FLAG_GET(output));
  settings.program = argv[0];
  set_suite_settings(std::move(settings));
  set_update_golden(update);
  register_cases(cases);
  const int result = RUN_ALL_TESTS();
  if (const std::filesystem::path saved = saved_output_dir(); !saved.empty()) {
    fmt::print("the full output of the failed cases is in {}\n", saved.string());
  }
  if (update) {
    const auto updated = updated_golden_files();
    if (updated.empty()) fmt::print("golden files: all up to date\n");
    for (const auto& file : updated) fmt::print("golden file updated: {}\n{}\n", file.path.string(), file.change);
    // Stale perhaps, or read by cases the filter left out: named, never deleted.
    const auto unread = unread_golden_files();
    for (const auto& path : unread) fmt::print("golden file not read by any case run: {}\n", path.string());
    if (!unread.empty() && selected_count(GTEST_FLAG_GET(filter), cases) < cases.size()) {
      fmt::print("(the filter left cases out, which may read these)\n");
    }
  }
  return result;
}

}  // namespace live
