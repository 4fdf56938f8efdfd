/*
 * Takes the suite from its command line to its exit code. GoogleTest removes its flags first, the
 * loop judges what is left, and only then are the golden mode set, the cases registered and the
 * tests run. Help gives 0, an unknown argument 2 and a refused update 1, each before a case is
 * registered.
 */
#include "live/runner.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "live/golden.h"

namespace live {

int run_suite(int argc, char** argv, std::span<const CaseEntry> cases) {
  testing::InitGoogleTest(&argc, argv);  // takes out the flags it knows
  bool update = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--update-golden") {
      update = true;
    } else if (arg == "--help" || arg == "-h" || arg == "-?") {
      // GoogleTest has printed its own flags already.
      fmt::print(
          "\nSuite options:\n"
          "  --update-golden\n"
          "      Where the tool's exit code or standard output differs from a golden file,\n"
          "      rewrite that file instead of failing; every other check still runs.\n"
          "      Refused when CI is set. Works with --gtest_filter.\n"
          "\nEnvironment:\n"
          "  VEK_BINARY\n"
          "      The vek to test (default: the one built next to this suite).\n");
      return 0;
    } else {
      fmt::print(stderr, "{}: unknown argument '{}' (see --help)\n", argv[0], arg);
      return 2;
    }
  }
  // Tested after the loop, so --help still answers under CI. A CI variable with an empty value
  // counts as set too.
  if (update && std::getenv("CI") != nullptr) {
    fmt::print(stderr,
               "{}: --update-golden is refused when CI is set: update golden files on a desk, "
               "review the diff and commit it\n",
               argv[0]);
    return 1;
  }
  set_update_golden(update);
  register_cases(cases);
  // Kept aside so that the golden files can be listed after the run without changing the exit
  // code.
  const int result = RUN_ALL_TESTS();
  if (update) {
    const auto updated = updated_golden_files();
    if (updated.empty()) fmt::print("golden files: all up to date\n");
    for (const auto& path : updated) fmt::print("golden file updated: {}\n", path.string());
  }
  return result;
}

}  // namespace live
