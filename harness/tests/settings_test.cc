/*
 * Checks how flags and environment variables become a suite's options, and which settings a thread
 * sees while a run is active. The option tests give the parser a map instead of the process's real
 * environment, and get back either options or a usage error, which the two tables flatten to one
 * string per row. The last test builds a run by hand and reads the settings before, during and
 * after its activation.
 */
#include "suite/settings.h"

#include <gtest/gtest.h>

#include <thread>

#include <map>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "suite/case_context.h"
#include "suite/suite_run.h"

namespace live {
namespace {

using std::chrono::seconds;

/// The settings as one line, so that a table row states them all.
std::string shown(const SuiteOptions& options) {
  const SuiteSettings& s = options.settings;
  // A limit without a value prints as none, which is what a parsed 0 gives: LIVE_TIMEOUT=0 shows
  // timeout=none. The snapshot mode prints as its number, 0 for off, 1 for present and 2 for
  // require, so changing the enum's values breaks these rows.
  return fmt::format("timeout={} max_output={} keep_homes={} snapshots={} runs={} update={} help={}",
                     s.timeout ? std::to_string(s.timeout->count()) : "none",
                     s.max_output ? std::to_string(*s.max_output) : "none", s.keep_homes, static_cast<int>(s.snapshots),
                     s.snapshot_runs, options.update, options.help);
}

/// The options `args` give with the variables `env`.
std::variant<SuiteOptions, UsageError> parsed_with(const std::vector<std::string_view>& args,
                                                   const std::map<std::string, std::string>& env) {
  // The lambda answers as getenv does, with null for an unset name. Its pointers lead into env, so
  // they hold only while the caller's map does.
  return parse_suite_options(args, [&](const char* name) -> const char* {
    const auto found = env.find(name);
    // Unset and empty must stay distinct: CI set to an empty string still refuses --update-golden,
    // a missing CI does not.
    return found == env.end() ? nullptr : found->second.c_str();
  });
}

TEST(SuiteOptions, FlagsWinOverVariablesAndBadValuesAreUsageErrors) {
  struct Case {
    const char* name;
    std::vector<std::string_view> args;
    std::map<std::string, std::string> env;
    std::string expected;  ///< shown(options), or "error <status>: <message>"
  };
  // Sizes count in powers of 1024: 2K is 2048, and the default cap 1073741824 is 1024³. Arguments
  // are read left to right, so --help before --bogus gives help and the reverse an error. A flag
  // keeps its variable from being judged at all, so LIVE_TIMEOUT=nonsense does no harm beside
  // --timeout=7. 4294967296 is 2³², which would become 0, no limit, if cut to 32 bits, so it has
  // to be refused.
  const Case cases[] = {
      {"defaults",
       {},
       {},
       "timeout=30 max_output=1073741824 keep_homes=false snapshots=1 runs=2 update=false help=false"},
      {"flags",
       {"--timeout=5", "--max-output=2K", "--keep-homes", "--snapshots=require", "--snapshot-runs=0",
        "--update-golden"},
       {},
       "timeout=5 max_output=2048 keep_homes=true snapshots=2 runs=0 update=true help=false"},
      {"variables",
       {},
       {{"LIVE_TIMEOUT", "0"},
        {"LIVE_MAX_OUTPUT", "0"},
        {"LIVE_KEEP_HOMES", "Yes"},
        {"LIVE_SNAPSHOTS", "off"},
        {"LIVE_SNAPSHOT_RUNS", "100"}},
       "timeout=none max_output=none keep_homes=true snapshots=0 runs=100 update=false help=false"},
      {"a flag wins over its variable",
       {"--timeout=7", "--snapshots=present"},
       {{"LIVE_TIMEOUT", "nonsense"}, {"LIVE_SNAPSHOTS", "never"}},
       "timeout=7 max_output=1073741824 keep_homes=false snapshots=1 runs=2 update=false help=false"},
      {"the last flag wins",
       {"--timeout=1", "--timeout=2"},
       {},
       "timeout=2 max_output=1073741824 keep_homes=false snapshots=1 runs=2 update=false help=false"},
      {"an empty switch is no",
       {},
       {{"LIVE_KEEP_HOMES", ""}},
       "timeout=30 max_output=1073741824 keep_homes=false snapshots=1 runs=2 update=false help=false"},
      {"help reads no further",
       {"--help", "--bogus"},
       {{"LIVE_TIMEOUT", "x"}},
       "timeout=30 max_output=1073741824 keep_homes=false snapshots=1 runs=2 update=false help=true"},
      {"an unknown argument", {"--bogus", "--help"}, {}, "error 2: unknown argument '--bogus' (see --help)"},
      {"a value as the next word",
       {"--timeout", "5"},
       {},
       "error 2: --timeout takes its value after '=': --timeout=<value> (see --help)"},
      {"a bad flag", {"--timeout=-1"}, {}, "error 2: --timeout: '-1' is not a whole number of seconds, 0 or more"},
      {"a bad variable",
       {},
       {{"LIVE_MAX_OUTPUT", "1T"}},
       "error 2: LIVE_MAX_OUTPUT: '1T' is not a size: a whole number of bytes, or of K, M or G (1024, 1024², 1024³ "
       "bytes), 0 for no cap"},
      {"too large",
       {"--timeout=4294967296"},
       {},
       "error 2: --timeout: '4294967296' is too large: at most 2147483647 seconds, or 0 for no limit"},
      {"a size past the address space",
       {"--max-output=99999999999999999999G"},
       {},
       "error 2: --max-output: '99999999999999999999G' is too large"},
      {"not a switch",
       {},
       {{"LIVE_KEEP_HOMES", "maybe"}},
       "error 2: LIVE_KEEP_HOMES: 'maybe' is neither yes nor no (1/0, true/false, yes/no, on/off)"},
      {"not a mode", {"--snapshots=all"}, {}, "error 2: --snapshots: 'all' is none of off, present and require"},
      {"too many runs",
       {},
       {{"LIVE_SNAPSHOT_RUNS", "101"}},
       "error 2: LIVE_SNAPSHOT_RUNS: '101' is not a count of runs from 0 to 100"},
      {"the first bad setting is named",
       {"--snapshots=x"},
       {{"LIVE_TIMEOUT", "y"}},
       "error 2: LIVE_TIMEOUT: 'y' is not a whole number of seconds, 0 or more"},
      {"updating under CI",
       {"--update-golden"},
       {{"CI", ""}},
       "error 1: --update-golden is refused when CI is set: update golden files on a desk, review the diff and commit "
       "it"},
      {"a bad value before CI's refusal",
       {"--update-golden", "--timeout=x"},
       {{"CI", "1"}},
       "error 2: --timeout: 'x' is not a whole number of seconds, 0 or more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parsed_with(c.args, c.env);
    // get_if gives null when options came back, so a wrong outcome on either side fails as a text
    // mismatch that shows it, not as an exception.
    if (const auto* error = std::get_if<UsageError>(&parsed)) {
      EXPECT_EQ(fmt::format("error {}: {}", error->status, error->message), c.expected);
    } else {
      EXPECT_EQ(shown(std::get<SuiteOptions>(parsed)), c.expected);
    }
  }
}

// The limits of a home's reading and of saved output, and how runs are contained: defaults,
// flags over variables, 0 for no limit, bad values refused.
TEST(SuiteOptions, HomeLimitsAndContainment) {
  struct Case {
    std::vector<std::string_view> args;
    std::map<std::string, std::string> env;
    std::string expected;
  };
  const auto none = [](const auto& value) { return value ? std::to_string(*value) : std::string("none"); };
  // The defaults 67108864 and 268435456 are 64 and 256 times 1024². In the second row the
  // variables hold bad values beside the flags that override them, so the row fails if an
  // overridden variable is parsed. In the third, 0 becomes none while 64 stays a limit.
  const Case cases[] = {
      {{}, {}, "entries=10000 bytes=67108864 saved=268435456 cgroups=true processes=4096"},
      {{"--max-home-entries=5", "--max-home-bytes=1K", "--max-saved-output=2M", "--cgroups=off", "--max-processes=0"},
       {{"LIVE_MAX_HOME_ENTRIES", "x"}, {"LIVE_CGROUPS", "maybe"}, {"LIVE_MAX_SAVED_OUTPUT", "x"}},
       "entries=5 bytes=1024 saved=2097152 cgroups=false processes=none"},
      {{},
       {{"LIVE_MAX_HOME_ENTRIES", "0"},
        {"LIVE_MAX_HOME_BYTES", "0"},
        {"LIVE_MAX_SAVED_OUTPUT", "0"},
        {"LIVE_CGROUPS", "no"},
        {"LIVE_MAX_PROCESSES", "64"}},
       "entries=none bytes=none saved=none cgroups=false processes=64"},
      {{"--max-saved-output=1T"},
       {},
       "error: --max-saved-output: '1T' is not a size: a whole number of bytes, or of K, M or G (1024, 1024\u00b2, "
       "1024\u00b3 bytes), 0 for no cap"},
      {{"--max-home-entries=-1"},
       {},
       "error: --max-home-entries: '-1' is not a whole number of entries, 0 for no limit"},
      {{},
       {{"LIVE_CGROUPS", "sometimes"}},
       "error: LIVE_CGROUPS: 'sometimes' is neither yes nor no (1/0, true/false, yes/no, on/off)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    const auto parsed = parsed_with(c.args, c.env);
    if (const auto* error = std::get_if<UsageError>(&parsed)) {
      EXPECT_EQ("error: " + error->message, c.expected);
      // Without this the std::get below would throw, as parsed holds an error.
      continue;
    }
    const SuiteSettings& s = std::get<SuiteOptions>(parsed).settings;
    EXPECT_EQ(fmt::format("entries={} bytes={} saved={} cgroups={} processes={}", none(s.max_home_entries),
                          none(s.max_home_bytes), none(s.max_saved_output), s.cgroups, none(s.max_processes)),
              c.expected);
  }
}

// The tool's variables that are set are carried, with their values, in the
// order named; unset ones are not.
TEST(SuiteOptions, CarriesTheToolsVariablesThatAreSet) {
  // KIV_EXTRA is set but empty: it must be carried with its empty value, where a test for
  // non-empty text would drop it.
  const std::map<std::string, std::string> env = {{"VEK_BINARY", "/opt/vek"}, {"KIV_EXTRA", ""}};
  const auto variable = [&](const char* name) -> const char* {
    const auto found = env.find(name);
    return found == env.end() ? nullptr : found->second.c_str();
  };
  // UNSET gets null from the lookup and so yields no pair: three names, two entries.
  const std::string_view named[] = {"KIV_EXTRA", "UNSET", "VEK_BINARY"};
  const auto parsed = parse_suite_options({}, variable, named);
  // Stops the test on a usage error, where the std::get below would throw.
  ASSERT_TRUE(std::holds_alternative<SuiteOptions>(parsed));
  const std::vector<std::pair<std::string, std::string>> expected = {{"KIV_EXTRA", ""}, {"VEK_BINARY", "/opt/vek"}};
  EXPECT_EQ(std::get<SuiteOptions>(parsed).settings.tool_environment, expected);
}

// A thread that a case starts has no case context, yet its runs keep the
// run's settings (its timeout, its homes kept) and its golden reads count.
TEST(SuiteRun, AThreadOfACaseWorksForTheActiveRun) {
  SuiteOptions options;
  // Neither value is the default (30 seconds, homes not kept), so a helper that saw the defaults
  // would fail the checks.
  options.settings.timeout = std::chrono::seconds(2);
  options.settings.keep_homes = true;
  SuiteRun run(std::move(options), {}, "*", SavedOutput("", "suite", "", std::nullopt));
  EXPECT_EQ(case_settings().timeout, kDefaultTimeout) << "no run yet: the defaults";
  {
    // Building the run did not activate it; this object does, until the block ends and destroys
    // it. run is declared outside the block, so it outlives the activation.
    const ActiveRun active(run);
    std::optional<std::chrono::seconds> timeout;
    bool keep_homes = false;
    std::thread helper([&] {
      timeout = case_settings().timeout;
      keep_homes = current_case().keep_homes;
    });
    // The checks must wait for the join: it orders the helper's writes before the reads below, and
    // the lambda's captured locals must outlive the thread.
    helper.join();
    EXPECT_EQ(timeout, std::chrono::seconds(2));
    EXPECT_TRUE(keep_homes);
  }
  EXPECT_EQ(case_settings().timeout, kDefaultTimeout) << "the run has ended";
}

}  // namespace
}  // namespace live
