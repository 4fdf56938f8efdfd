// The suite against tools that misbehave. Each row starts the built suite
// with a small shell tool as VEK_BINARY and checks that the suite ends in
// bounded time with the right outcome, leaving no home and no tool process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "live/files.h"
#include "live/golden.h"
#include "live/home.h"
#include "live/process.h"
#include "suite_run.h"

namespace {

namespace fs = std::filesystem;
using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Far above what any row needs when the suite behaves, far below a hang.
constexpr auto kBound = std::chrono::seconds(10);
constexpr uid_t kNobody = 65534;

/// Whether the file system under `dir` honours the immutable attribute (and we may set it).
bool immutable_works(const fs::path& dir) {
  const fs::path probe = dir / "immutable-probe";
  live::write_file(probe, "");
  const bool works = live::run_process({"/bin/sh", {"-c", "chattr +i \"$0\" && chattr -i \"$0\"", probe.string()}, {}, std::nullopt})
                         .status.code == 0;
  fs::remove(probe);
  return works;
}

enum class Needs { nothing, root, immutable };

struct Row {
  std::string name = "";
  std::string script = "";  ///< the tool's body; it appends the pids it starts to "$FAKE_PIDS"
  std::vector<std::string> args = {};  ///< the suite's arguments besides the filter and the report
  Env env = {};
  std::string case_name = "golden_clear_psyche_none";
  /// What the selected case must fail with (a part of its message); empty: it passes.
  std::string failure = "";
  int suite_exit = -1;  ///< expected exit code of the suite; -1: 0 when the case passes, else 1
  int suite_signal = 0;  ///< the suite must end by this signal instead
  bool no_case_runs = false;  ///< refused before any case runs
  bool update_golden = false;  ///< run the suite built on the scratch golden copy
  bool as_nobody = false;      ///< run the suite as an ordinary user
  Needs needs = Needs::nothing;
  std::size_t homes_left = 0;  ///< homes that must remain in TMPDIR
  std::function<void(const suite::SuiteRun&)> also = nullptr;
};

std::string interrupt_script(const char* signal) {
  return fmt::format("sleep 30 &\necho $! >>\"$FAKE_PIDS\"\necho $$ >>\"$FAKE_PIDS\"\nkill -{} $PPID\nwait\n", signal);
}

const std::string kHang = "echo $$ >>\"$FAKE_PIDS\"\nexec sleep 3600\n";
const std::string kUsage = "echo \"error: unrecognized subcommand 'foobar'\" >&2\nexit 2\n";

std::vector<Row> rows() {
  std::vector<Row> r;
  r.push_back({.name = "background child holds both streams",
               .script = "sleep 40 &\necho $! >>\"$FAKE_PIDS\"\nexit 0\n",
               .failure = "failed to run live.sh clear-psyche testid: the tool exited (0), but a process it started "
                          "kept its standard output and standard error open 1 s later"});
  r.push_back({.name = "background child holds stderr only",
               .script = "sleep 40 >/dev/null &\necho $! >>\"$FAKE_PIDS\"\nexit 0\n",
               .failure = "a process it started kept its standard error open 1 s later"});
  r.push_back({.name = "background child with its streams closed is killed with the tool",
               .script = "sleep 40 >/dev/null 2>&1 &\necho $! >>\"$FAKE_PIDS\"\nexit 0\n"});
  r.push_back({.name = "never exits, --timeout=2",
               .script = kHang,
               .args = {"--timeout=2"},
               .failure = "failed to run live.sh clear-psyche testid: timed out after 2 s; the tool and everything "
                          "it started were killed"});
  r.push_back({.name = "never exits, LIVE_TIMEOUT=2",
               .script = kHang,
               .env = {{"LIVE_TIMEOUT", "2"}},
               .failure = "timed out after 2 s"});
  r.push_back({.name = "the flag wins over LIVE_TIMEOUT",
               .script = kHang,
               .args = {"--timeout=2"},
               .env = {{"LIVE_TIMEOUT", "100"}},
               .failure = "timed out after 2 s"});
  r.push_back({.name = "a timed-out run shows what it wrote so far",
               .script = "echo half a line >&2\n" + kHang,
               .args = {"--timeout=1"},
               .failure = "\n  stdout (0 bytes): \n  stderr (12 bytes): half a line\n"});
  r.push_back({.name = "--timeout=0 is no limit", .script = "exit 0\n", .args = {"--timeout=0"}});
  for (const char* bad : {"abc", "-1", "1.5", "", "+3"}) {
    r.push_back({.name = fmt::format("bad --timeout '{}'", bad),
                 .script = "exit 0\n",
                 .args = {fmt::format("--timeout={}", bad)},
                 .suite_exit = 2,
                 .no_case_runs = true,
                 .also = [bad](const suite::SuiteRun& run) {
                   EXPECT_NE(run.err.find(fmt::format("--timeout: '{}' is not a whole number of seconds", bad)),
                             std::string::npos)
                       << run.err;
                 }});
  }
  r.push_back({.name = "bad LIVE_TIMEOUT",
               .script = "exit 0\n",
               .env = {{"LIVE_TIMEOUT", "soon"}},
               .suite_exit = 2,
               .no_case_runs = true});
  for (const char* signal : {"INT", "TERM", "HUP"}) {
    r.push_back({.name = fmt::format("SIG{} to the suite mid-case", signal),
                 .script = interrupt_script(signal),
                 .suite_signal = signal[0] == 'I' ? SIGINT : signal[0] == 'T' ? SIGTERM : SIGHUP,
                 .no_case_runs = true});
  }
  r.push_back({.name = "killed by SIGKILL",
               .script = "kill -KILL $$\n",
               .failure = "exit code mismatch for clear_psyche_none\n  observed: -1 (killed by SIGKILL)\n  expected: 0"});
  r.push_back({.name = "crash while --update-golden runs",
               .script = "kill -SEGV $$\n",
               .args = {"--update-golden"},
               .env = {{"CI", std::nullopt}},
               .failure = "exit code mismatch for clear_psyche_none: the tool was killed by SIGSEGV; "
                          "clear_psyche_none.exitcode is left as it is",
               .update_golden = true,
               .also = [](const suite::SuiteRun&) {
                 EXPECT_EQ(live::read_file(fs::path(ALT_GOLDEN_DIR) / "clear_psyche_none.exitcode"),
                           live::read_file(live::golden_dir() / "clear_psyche_none.exitcode"));
               }});
  r.push_back({.name = "20 MB on stderr without the marker",
               .script = "head -c 20000000 /dev/zero | tr '\\0' x >&2\nexit 0\n",
               .case_name = "golden_list_psyches_empty",
               .failure = " bytes elided \u2026\n",
               .also = [](const suite::SuiteRun& run) {
                 const std::string& message = run.cases.at("golden_list_psyches_empty").message;
                 EXPECT_LT(message.size(), 16u << 10);
                 EXPECT_LT(run.out.size() + run.err.size(), 1u << 20);
                 EXPECT_EQ(run.kept_output.at("golden_list_psyches_empty.stderr"), 20'000'000u);
                 const std::string failure = run.cases.at("golden_list_psyches_empty").report["failures"][0]["failure"];
                 EXPECT_NE(failure.find("report-output/golden_list_psyches_empty.stderr (20000000 bytes)"),
                           std::string::npos)
                     << failure.substr(0, 2000);
               }});
  r.push_back({.name = "a directory without permissions in the home",
               .script = "mkdir -p \"$HOME/locked/inner\" && touch \"$HOME/locked/inner/f\" &&\n"
                         "chmod 000 \"$HOME/locked/inner\" \"$HOME/locked\" || exit 9\n" + kUsage,
               .case_name = "golden_unknown_cmd",
               .as_nobody = true});
  r.push_back({.name = "a home that cannot be removed fails its case",
               .script = "mkdir \"$HOME/stuck\" && touch \"$HOME/stuck/f\" && chattr +i \"$HOME/stuck/f\" || exit 9\n"
                         "exit 0\n",
               .failure = "home left behind: ",
               .needs = Needs::immutable,
               .homes_left = 1});
  r.push_back({.name = "--keep-homes keeps and names the home",
               .script = "exit 0\n",
               .args = {"--keep-homes"},
               .homes_left = 1,
               .also = [](const suite::SuiteRun& run) {
                 EXPECT_NE(run.out.find("home kept: /"), std::string::npos) << run.out;
                 EXPECT_NE(run.cases.at("golden_clear_psyche_none").report.value("home", "").find("/vek-live-"),
                           std::string::npos);
               }});
  r.push_back({.name = "LIVE_KEEP_HOMES=1 keeps the home", .script = "exit 0\n", .env = {{"LIVE_KEEP_HOMES", "1"}},
               .homes_left = 1});
  return r;
}

TEST(FaultyTool, EveryFaultEndsBoundedWithNothingLeft) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    live::IsolatedHome scratch;
    ::chmod(scratch.path().c_str(), 0755);  // reachable by an ordinary user, too
    if (row.needs == Needs::immutable && !immutable_works(scratch.path())) {
      std::printf("[ SKIPPED  ] %s: the immutable attribute is not available here\n", row.name.c_str());
      continue;
    }
    const fs::path tool = scratch.path() / "vek";
    const fs::path pids = scratch.path() / "pids";
    live::write_file(tool, "#!/bin/sh\n" + row.script);
    live::write_file(pids, "");
    ::chmod(tool.c_str(), 0755);
    ::chmod(pids.c_str(), 0666);
    if (row.update_golden) suite::reset_golden_copy(ALT_GOLDEN_DIR);

    std::string suite_binary = row.update_golden ? GOLDEN_LIVE_ALT : GOLDEN_LIVE;
    suite::RunOptions options;
    if (row.as_nobody && ::geteuid() == 0) {
      // A copy anyone may run, wherever the build tree lies; the case it runs reads no golden file.
      const fs::path copy = scratch.path() / "golden_live";
      fs::copy_file(suite_binary, copy);
      ::chmod(copy.c_str(), 0755);
      suite_binary = copy.string();
      options.as_user = kNobody;
    }
    options.before_cleanup = [&](const fs::path& tmpdir) {
      // Undo what the unremovable-home row did, so the scratch can go.
      if (row.needs == Needs::immutable) live::run_process({"/bin/sh", {"-c", "chattr -R -i \"$0\"", tmpdir.string()}, {}, std::nullopt});
    };
    std::vector<std::string> args = row.args;
    args.push_back("--gtest_filter=live." + row.case_name);
    Env env = row.env;
    env.emplace_back("VEK_BINARY", tool.string());
    env.emplace_back("FAKE_PIDS", pids.string());

    const auto start = std::chrono::steady_clock::now();
    const suite::SuiteRun run = suite::run(suite_binary, args, env, scratch.path(), options);
    const auto took = std::chrono::steady_clock::now() - start;

    EXPECT_LT(took, kBound);
    EXPECT_EQ(run.signal, row.suite_signal) << run.out << run.err;
    if (row.suite_signal == 0) {
      const int expected_exit = row.suite_exit >= 0 ? row.suite_exit : row.failure.empty() ? 0 : 1;
      EXPECT_EQ(run.exit_code, expected_exit) << run.out << run.err;
    }
    if (row.no_case_runs) {
      EXPECT_TRUE(run.cases.empty());
    } else if (run.cases.size() != 1) {
      ADD_FAILURE() << "expected one case in the report\n" << run.out << run.err;
    } else {
      const suite::CaseResult& result = run.cases.begin()->second;
      if (row.failure.empty()) {
        EXPECT_TRUE(result.passed) << result.message;
      } else {
        EXPECT_FALSE(result.passed);
        EXPECT_NE(result.message.find(row.failure), std::string::npos) << result.message.substr(0, 4000);
      }
    }
    EXPECT_EQ(run.left_in_tmpdir.size(), row.homes_left) << fmt::format("{}", fmt::join(run.left_in_tmpdir, " "));
    std::ifstream started(pids);
    for (pid_t pid; started >> pid;) EXPECT_TRUE(live::process_ended(pid, std::chrono::seconds(2))) << "process " << pid << " outlived the suite";
    if (row.also) row.also(run);
  }
}

}  // namespace
