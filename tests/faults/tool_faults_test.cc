// The suite against a tool that misbehaves as a process: it hangs, floods,
// crashes or leaves a child holding its streams, as a vek can on every
// system. Each row starts the built suite with the fake vek in one such mode
// and checks that the suite ends in bounded time with the right outcome,
// leaving no home and no process. The suite's own settings for these limits
// are checked here too.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "fault_outcome.h"
#include "live/golden.h"
#include "live/home.h"
#include "suite_run.h"
#include "support/paths.h"
#include "system/files.h"

namespace {

namespace fs = std::filesystem;
using suite::Env;

#if defined(_WIN32)
// Windows has no signals: a crash is its status code.
const std::string kCrashed = "ended with -1073741819 (0xC0000005, access violation)";
#else
const std::string kCrashed = "was killed by SIGSEGV";
#endif

struct ProcessRow {
  std::string name = "";
  std::string fault = "";              ///< the fake's FAKE_VEK_FAULT; empty: it keeps the contract
  std::vector<std::string> args = {};  ///< the suite's arguments besides the filter and the report
  Env env = {};
  std::string case_name = "golden_clear_psyche_none";
  /// What the selected case must fail with (a part of its message); empty: it passes.
  std::string failure = "";
  int suite_exit = -1;         ///< expected exit code of the suite; -1: 0 when the case passes, else 1
  bool no_case_runs = false;   ///< refused before any case runs
  bool update_golden = false;  ///< run the suite built on the scratch golden copy
  std::size_t homes_left = 0;  ///< homes that must remain in the temporary directory
  std::function<void(const suite::SuiteOutcome&)> also = nullptr;
  /// --gtest_output instead of the run's own report (relative: to the
  /// scratch directory, which holds the regular file "pids").
  std::string output = "";
};

/// A row as a failure shows it: by its name, not its bytes.
void PrintTo(const ProcessRow& row, std::ostream* out) { *out << row.name; }

/// A row whose suite refuses its settings before any case runs, saying `message`.
ProcessRow refused(std::string name, std::vector<std::string> args, Env env, std::string message) {
  return {.name = std::move(name),
          .args = std::move(args),
          .env = std::move(env),
          .suite_exit = 2,
          .no_case_runs = true,
          .also = [message = std::move(message)](const suite::SuiteOutcome& run) {
            EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
          }};
}

std::vector<ProcessRow> process_rows() {
  std::vector<ProcessRow> r;
  // A child the tool started, still holding the run's streams after it exits.
  r.push_back({.name = "a child holds both streams",
               .fault = "child-holds-both",
               .failure = "failed to run live.sh clear-psyche testid: the tool exited (0), but a process it started "
                          "kept its standard output and standard error open 1 s later"});
  r.push_back({.name = "a child holds standard error only",
               .fault = "child-holds-stderr",
               .failure = "a process it started kept its standard error open 1 s later"});
  r.push_back({.name = "a child with its streams closed is killed with the tool", .fault = "child-streams-closed"});
  r.push_back({.name = "a chain of 100 processes, each the parent of the next, is killed with the tool",
               .fault = "chain"});
#if !defined(_WIN32)
  // Not under Wine: there a process that a copy starts while the job is
  // being ended is not in the job (the job lists it not), so no job call
  // reaches it, and it outlives the run (docs/windows.md).
  r.push_back({.name = "processes that keep starting copies of themselves are killed with the tool",
               .fault = "copies"});
#endif

  // Hangs, bounded by the deadline.
  const std::string timed_out_2 =
      "failed to run live.sh clear-psyche testid: timed out after 2 s; the tool and everything it started were killed";
  r.push_back({.name = "never exits, --timeout=2", .fault = "hang", .args = {"--timeout=2"}, .failure = timed_out_2});
  r.push_back(
      {.name = "never exits, LIVE_TIMEOUT=2", .fault = "hang", .env = {{"LIVE_TIMEOUT", "2"}}, .failure = timed_out_2});
  r.push_back({.name = "the flag wins over LIVE_TIMEOUT",
               .fault = "hang",
               .args = {"--timeout=2"},
               .env = {{"LIVE_TIMEOUT", "100"}},
               .failure = timed_out_2});
  r.push_back({.name = "a hang with a child: both are killed at the deadline",
               .fault = "hang-with-child",
               .args = {"--timeout=1"},
               .failure = "timed out after 1 s; the tool and everything it started were killed"});
  r.push_back({.name = "a timed-out run shows what it wrote so far",
               .fault = "half-a-line-then-hang",
               .args = {"--timeout=1"},
               .failure = "\n  stdout (0 bytes): \n  stderr (12 bytes): half a line\n"});
  r.push_back({.name = "--timeout=0 is no limit", .args = {"--timeout=0"}});
  for (const char* bad : {"abc", "-1", "1.5", "", "+3"}) {
    r.push_back(refused(fmt::format("bad --timeout '{}'", bad), {fmt::format("--timeout={}", bad)}, {},
                        fmt::format("--timeout: '{}' is not a whole number of seconds", bad)));
  }
  r.push_back(refused("bad LIVE_TIMEOUT", {}, {{"LIVE_TIMEOUT", "soon"}},
                      "LIVE_TIMEOUT: 'soon' is not a whole number of seconds"));

  r.push_back({.name = "a crash while --update-golden runs",
               .fault = "crash",
               .args = {"--update-golden"},
               .env = {{"CI", std::nullopt}},
               .failure = "exit code mismatch for clear_psyche_none: the tool " + kCrashed +
                          "; clear_psyche_none.exitcode is left as it is",
               .update_golden = true,
               .also = [](const suite::SuiteOutcome&) {
                 EXPECT_EQ(live::read_file(fs::path(ALT_GOLDEN_DIR) / "clear_psyche_none.exitcode"),
                           live::read_file(live::golden_dir() / "clear_psyche_none.exitcode"));
               }});

  // Floods, bounded by the cap on captured output.
  r.push_back({.name = "20 MB on stderr without the marker",
               .fault = "stderr-20MB",
               .case_name = "golden_list_psyches_empty",
               .failure = " bytes elided \u2026\n",
               .also = [](const suite::SuiteOutcome& run) {
                 const std::string& message = run.cases.at("golden_list_psyches_empty").message;
                 EXPECT_LT(message.size(), 16u << 10);
                 EXPECT_LT(run.out.size() + run.err.size(), 1u << 20);
                 EXPECT_EQ(run.kept_output.at("golden_list_psyches_empty.stderr"), 20'000'000u);
                 const std::string failure = run.cases.at("golden_list_psyches_empty").report["failures"][0]["failure"];
                 const std::string saved = (fs::path("report-output") / "golden_list_psyches_empty.stderr").string();
                 EXPECT_NE(failure.find(saved + " (20000000 bytes)"), std::string::npos) << failure.substr(0, 2000);
               }});
  r.push_back({.name = "a flood on stdout stops at --max-output",
               .fault = "flood-stdout",
               .args = {"--max-output=1M"},
               .failure = "failed to run live.sh clear-psyche testid: the tool wrote more than 1 MiB to standard "
                          "output, the cap on captured output (--max-output); the tool and everything it started "
                          "were killed",
               .also = [](const suite::SuiteOutcome& run) {
                 const auto saved = run.kept_output.find("golden_clear_psyche_none.stdout");
                 ASSERT_NE(saved, run.kept_output.end());
                 EXPECT_EQ(saved->second, 1u << 20);
               }});
  r.push_back({.name = "a flood on stderr stops at LIVE_MAX_OUTPUT",
               .fault = "flood-stderr-with-child",
               .env = {{"LIVE_MAX_OUTPUT", "64K"}},
               .failure = "the tool wrote more than 64 KiB to standard error, the cap"});
  r.push_back({.name = "--max-output=0 is no cap",
               .fault = "stdout-3MB",
               .args = {"--max-output=0"},
               .env = {{"LIVE_MAX_OUTPUT", "1K"}}});
  for (const auto& [arg, message] : std::vector<std::pair<std::string, std::string>>{
           {"--max-output=1T", "--max-output: '1T' is not a size"},
           {"--max-output=-1", "--max-output: '-1' is not a size"},
           {"--max-output=", "--max-output: '' is not a size"},
           {"--max-output=99999999999999999999", "--max-output: '99999999999999999999' is too large"},
           {"--timeout=99999999999999", "--timeout: '99999999999999' is too large"},
       }) {
    r.push_back(refused("bad " + arg, {arg}, {}, message));
  }

  // A home hard to remove, and homes kept on request.
  r.push_back({.name = "a home deeper than MAX_PATH, with a read-only file", .fault = "deep-read-only-home"});
  // Homes kept on request.
  r.push_back({.name = "--keep-homes keeps and names the home",
               .args = {"--keep-homes"},
               .homes_left = 1,
               .also = [](const suite::SuiteOutcome& run) {
                 EXPECT_NE(run.out.find("home kept: "), std::string::npos) << run.out;
                 EXPECT_NE(run.cases.at("golden_clear_psyche_none").report.value("home", "").find("vek-live-"),
                           std::string::npos);
               }});
  for (const auto& [value, kept] : std::vector<std::pair<std::string, std::size_t>>{
           {"1", 1}, {"On", 1}, {"true", 1}, {"0", 0}, {"false", 0}, {"NO", 0}, {"", 0}}) {
    r.push_back(
        {.name = fmt::format("LIVE_KEEP_HOMES='{}'", value), .env = {{"LIVE_KEEP_HOMES", value}}, .homes_left = kept});
  }
  r.push_back(refused("LIVE_KEEP_HOMES=maybe is refused", {}, {{"LIVE_KEEP_HOMES", "maybe"}},
                      "LIVE_KEEP_HOMES: 'maybe' is neither yes nor no"));
  // A report that cannot go where it is asked for: refused before any case
  // runs, not after all of them.
  struct Unwritable {
    std::string name;
    std::string output;
    std::string message;
  };
  for (const Unwritable& u : std::vector<Unwritable>{
           {"a JSON report without a path",
            "json:", "the report 'json:' names no file: give json:<file>, or json:<directory>/"},
           {"an XML report without a path", "xml:", "the report 'xml:' names no file"},
           {"a report directory below a file", "json:pids/reports/",
            "cannot make the report's directory pids/reports/: "},
           {"a report below a file", "json:pids/report.json", "cannot make the report's directory pids: "},
           {"a report that is a directory", "json:.", "the report . is a directory: end it with '/'"},
           {"a report in a format GoogleTest does not write", "yaml:report.yaml",
            "the report 'yaml:report.yaml' asks for a format other than json or xml"},
       }) {
    ProcessRow row = refused(u.name + " is refused", {}, {}, u.message);
    row.output = u.output;
    r.push_back(row);
  }
  return r;
}

// One test per row, so that ctest runs rows side by side and gives each
// its own time limit.
class FaultyProcess : public testing::TestWithParam<ProcessRow> {};

TEST_P(FaultyProcess, EndsBoundedWithNothingLeft) {
  const ProcessRow& row = GetParam();
  live::IsolatedHome scratch;  // the suite's working directory and the pid file
  const fs::path pids = scratch.path() / "pids";
  live::write_file(pids, "");
  if (row.update_golden) suite::reset_golden_copy(ALT_GOLDEN_DIR);

  std::vector<std::string> args = row.args;
  args.push_back("--gtest_filter=live." + row.case_name);
  Env env = row.env;
  env.insert(env.end(), {{"VEK_BINARY", FAKE_VEK},
                         {"FAKE_VEK_FAULT", row.fault},
                         {"FAKE_VEK_GOLDEN_DIR", live::golden_dir().string()},
                         {"FAKE_VEK_SUITE_CWD", scratch.path().string()},
                         {"FAKE_PIDS", pids.string()}});

  suite::RunOptions options;
  if (!row.output.empty()) options.output = row.output;
  const suite::SuiteOutcome run =
      suite::run(row.update_golden ? GOLDEN_LIVE_ALT : GOLDEN_LIVE, args, env, scratch.path(), options);

  suite::expect_outcome(run, {row.case_name, row.failure, row.suite_exit, 0, row.no_case_runs, row.homes_left}, pids);
  if (row.also) row.also(run);
  if (row.update_golden) suite::reset_golden_copy(ALT_GOLDEN_DIR);
}

INSTANTIATE_TEST_SUITE_P(Row, FaultyProcess, testing::ValuesIn(process_rows()),
                         [](const testing::TestParamInfo<ProcessRow>& row) {
                           return suite::row_test_name(row.param.name);
                         });

}  // namespace
