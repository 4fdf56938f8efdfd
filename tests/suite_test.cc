// The suite as its users meet it: listing and selecting cases, its golden
// directory, --update-golden, and the facts its reports carry.
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <algorithm>
#include <filesystem>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "live/golden.h"
#include "live/home.h"
#include "live/vek.h"
#include "suite/settings.h"
#include "suite_run.h"
#include "support/paths.h"
#include "support/time_scale.h"
#include "system/files.h"
#include "system/process.h"

namespace {

namespace fs = std::filesystem;
using suite::Env;

#if defined(_WIN32)
// The repro line is for PowerShell there.
constexpr const char* kReproStart = "reproduce: Set-Location ";
constexpr const char* kChangeDirectory = "Set-Location ";
// Text that is not valid Unicode: a lone surrogate, in WTF-8.
constexpr const char* kNotUnicode = "\xED\xA0\x80";
#else
constexpr const char* kReproStart = "reproduce: cd ";
constexpr const char* kChangeDirectory = "cd ";
constexpr const char* kNotUnicode = "\xFF";
#endif

/// The fake vek as a tool that writes nothing and exits 0 (as true does),
/// or that writes its arguments (as echo does).
Env silent_tool() { return {{"VEK_BINARY", FAKE_VEK}, {"FAKE_VEK_FAULT", "silent"}}; }
Env echo_tool() { return {{"VEK_BINARY", FAKE_VEK}, {"FAKE_VEK_FAULT", "echo"}}; }

/// The scratch golden directory, its separators as the suite writes them.
fs::path alt_golden_dir() { return fs::path(ALT_GOLDEN_DIR).make_preferred(); }

/// Runs list_empty alone in the golden suite with `env` and `tmp` as its
/// temporary directory, and no snapshots.
live::ProcessResult run_list_empty(Env env, const fs::path& tmp) {
  env.emplace_back("LIVE_SNAPSHOTS", "off");
  for (const char* name : {"TMPDIR", "TMP", "TEMP"}) env.emplace_back(name, tmp.string());
  return live::run_process({GOLDEN_LIVE,
                            {"--gtest_filter=live.golden_list_empty"},
                            env,
                            std::nullopt,
                            live::scaled(std::chrono::seconds(60))});
}

/// Runs a suite against the reference vek, whatever VEK_BINARY this test has.
suite::SuiteOutcome run_reference(const std::string& binary, std::vector<std::string> args, Env env = {}) {
  env.emplace_back("VEK_BINARY", std::string(live::kDefaultToolPath));
  return suite::run(binary, std::move(args), std::move(env), fs::current_path());
}

/// The cases of the golden suite, from its registry.
const std::vector<std::string>& golden_cases() {
  static const std::vector<std::string> names = suite::registry_cases(GOLDEN_LIVE);
  return names;
}

/// A program of golden cases, and the golden directory it was built with.
struct GoldenProgram {
  const char* binary;
  fs::path golden_dir;
};

/// The golden cases' program and the one of the paths that succeed.
std::vector<GoldenProgram> golden_programs() {
  return {{GOLDEN_LIVE, live::golden_dir()}, {PATHS_LIVE, fs::path(PATHS_GOLDEN_DIR).make_preferred()}};
}

TEST(Listing, EveryCaseInNameOrderEachSelectableAlone) {
  for (const GoldenProgram& program : golden_programs()) {
    SCOPED_TRACE(program.binary);
    const std::vector<std::string> names = suite::registry_cases(program.binary);
    ASSERT_FALSE(names.empty());
    EXPECT_TRUE(std::adjacent_find(names.begin(), names.end(), std::greater_equal<>()) == names.end())
        << "not in ascending order, or a name twice";
    for (const auto& a : names) {
      for (const auto& b : names) EXPECT_TRUE(a == b || b.find(a) == std::string::npos) << a << " is inside " << b;
    }
    suite::SuiteOutcome one = run_reference(program.binary, {"--gtest_filter=live." + names.back()});
    EXPECT_EQ(one.cases.size(), 1u);
    EXPECT_TRUE(one.cases.contains(names.back()));
  }
}

TEST(Selection, NothingSelectedIsAnErrorButAnEmptyShareIsNot) {
  suite::SuiteOutcome bare = run_reference(GOLDEN_LIVE, {"--gtest_filter=golden_list_empty"});
  EXPECT_EQ(bare.exit_code, 0);
  EXPECT_EQ(bare.cases.size(), 1u);
  EXPECT_TRUE(bare.cases.contains("golden_list_empty"));

  // Runs of nothing, refused: they would pass, even against a tool that fails everything.
  struct Nothing {
    std::vector<std::string> args;
    Env env;
    std::string says;  ///< followed by " none of the <n> cases"
  };
  const Nothing nothing[] = {
      {{"--gtest_filter=live.golden_list_emptyy"}, {}, "the filter 'live.golden_list_emptyy' selects"},
      {{"--gtest_filter="}, {}, "the filter '' selects"},
      {{}, {{"GTEST_FILTER", ""}}, "the filter '' selects"},
      {{"--gtest_filter=:"}, {}, "the filter ':' selects"},
      {{"--gtest_filter=:-golden_unknown_cmd"}, {}, "the filter ':-golden_unknown_cmd' selects"},
      {{"--gtest_repeat=0"}, {}, "the repeat count '0' (--gtest_repeat) runs"},
      {{}, {{"GTEST_REPEAT", "0"}}, "the repeat count '0' (GTEST_REPEAT) runs"},
  };
  for (const Nothing& row : nothing) {
    SCOPED_TRACE(row.says);
    Env env = silent_tool();
    env.insert(env.end(), row.env.begin(), row.env.end());
    suite::SuiteOutcome run = suite::run(GOLDEN_LIVE, row.args, env, fs::current_path());
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(run.cases.empty());
    EXPECT_NE(run.err.find(fmt::format("{} none of the {} cases", row.says, golden_cases().size())), std::string::npos)
        << run.err;
  }

  // More shards than cases: the last shares hold nothing, and that is fine.
  const std::string shards = std::to_string(golden_cases().size() + 6);
  suite::SuiteOutcome empty_share = run_reference(
      GOLDEN_LIVE, {}, {{"GTEST_TOTAL_SHARDS", shards}, {"GTEST_SHARD_INDEX", std::to_string(std::stoi(shards) - 1)}});
  EXPECT_EQ(empty_share.exit_code, 0) << empty_share.err;
  EXPECT_TRUE(empty_share.cases.empty() ||
              std::none_of(empty_share.cases.begin(), empty_share.cases.end(),
                           [](const auto& c) { return c.second.report.value("result", "") == "COMPLETED"; }));

  // ctest runs one case per run: sharded so, every share but one would be
  // empty and pass. Refused, saying how to shard instead.
  suite::SuiteOutcome one_of_three = run_reference(GOLDEN_LIVE, {"--gtest_filter=live.golden_list_empty"},
                                                   {{"GTEST_TOTAL_SHARDS", "3"}, {"GTEST_SHARD_INDEX", "1"}});
  EXPECT_EQ(one_of_three.exit_code, 1);
  EXPECT_TRUE(one_of_three.cases.empty());
  EXPECT_NE(one_of_three.err.find("GTEST_TOTAL_SHARDS=3 splits the selected cases between 3 runs, but this run selects "
                                  "one case (golden_list_empty)"),
            std::string::npos)
      << one_of_three.err;
  EXPECT_NE(one_of_three.err.find("ctest -I k,,3"), std::string::npos) << one_of_three.err;
}

// VEK_BINARY is used as given, relative or not UTF-8, and never silently
// replaced by the built tool.
TEST(VekBinary, RelativeAndNonUtf8PathsAreTheToolsThatRun) {
  live::IsolatedHome scratch;  // the suite's working directory
  fs::copy_file(fs::path(std::string(live::kDefaultToolPath)), scratch.path() / "vek");
  const std::string odd_tool = live::utf8_of(scratch.path()) + "/" + kNotUnicode + "/vek";
  // Wine cannot give a file such a name; the suite must still try that path.
  bool odd_tool_exists = true;
  try {
    fs::create_directory(live::path_from_utf8(odd_tool).parent_path());
    fs::copy_file(FAKE_VEK, live::path_from_utf8(odd_tool));
  } catch (const fs::filesystem_error&) {
    odd_tool_exists = false;
  }
  struct Case {
    const char* name;
    Env env;
    bool passes;
  };
  const Case cases[] = {
      {"relative to the working directory", {{"VEK_BINARY", "./vek"}}, true},
      {"below a directory that is not valid Unicode, a broken tool",
       {{"VEK_BINARY", odd_tool}, {"FAKE_VEK_FAULT", "silent"}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    suite::SuiteOutcome run = suite::run(GOLDEN_LIVE, {}, c.env, scratch.path());
    const auto all = static_cast<std::ptrdiff_t>(golden_cases().size());
    ASSERT_EQ(static_cast<std::ptrdiff_t>(run.cases.size()), all) << run.err;
    const auto passed =
        std::count_if(run.cases.begin(), run.cases.end(), [](const auto& r) { return r.second.passed; });
    if (c.passes) {
      EXPECT_EQ(passed, all) << run.out;
    } else if (!odd_tool_exists) {
      EXPECT_EQ(passed, 0);
      EXPECT_NE(run.cases.at("golden_unknown_cmd").message.find(": cannot start "), std::string::npos)
          << run.cases.at("golden_unknown_cmd").message;
    } else {
      EXPECT_LT(passed, all);
      EXPECT_EQ(run.cases.at("golden_unknown_cmd").message.substr(0, 70),
                "an unknown subcommand should exit with 2, the argument parser's usage-");
    }
  }
}

/// The names of the files in `dir`.
std::set<std::string> files_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// In each program, every case passes against the reference vek, and its
// golden directory holds exactly the files its cases read: none stray, none
// missing.
TEST(GoldenFiles, NoneStrayNoneMissing) {
  for (const GoldenProgram& program : golden_programs()) {
    SCOPED_TRACE(program.binary);
    const std::vector<std::string> names = suite::registry_cases(program.binary);
    suite::SuiteOutcome run = run_reference(program.binary, {}, {{"LIVE_SNAPSHOTS", "require"}});
    ASSERT_EQ(run.cases.size(), names.size()) << run.err;
    std::set<std::string> read;
    for (const std::string& name : names) {
      SCOPED_TRACE(name);
      const suite::CaseResult& result = run.cases.at(name);
      EXPECT_TRUE(result.passed) << result.message;
      std::istringstream files(result.report.value("golden_files", std::string()));
      for (std::string file; files >> file;) read.insert(file);
    }
    EXPECT_EQ(files_in(program.golden_dir), read);
  }
}

TEST(Report, CarriesTheRunsFacts) {
  suite::SuiteOutcome run = run_reference(GOLDEN_LIVE, {"--gtest_filter=live.fork_no_context_exits_1"});
  const auto& report = run.cases.at("fork_no_context_exits_1").report;
  EXPECT_EQ(report.value("exit_code", ""), "1");
  // As JSON, so that they come back one by one.
  EXPECT_EQ(nlohmann::json::parse(report.value("args", "")),
            nlohmann::json::parse(R"(["live", "fork", "ghost-src", "ghost-new"])"));
  EXPECT_EQ(fs::path(report.value("working_dir", "")).filename(), "repo") << report.dump();
  const nlohmann::json env = nlohmann::json::parse(report.value("env", "{}"));
  EXPECT_EQ(fs::path(env.value("KIV_HOME", "")).filename(), ".kiv") << report.dump();
  EXPECT_TRUE(report.value("command", "").starts_with(kChangeDirectory)) << report.dump();
  EXPECT_FALSE(report.value("duration_ms", "").empty());
}

// GoogleTest lists only for --gtest_list_tests: with GTEST_LIST_TESTS set the
// cases run, and their report is the suite's as ever (a one-case run in a
// directory of reports is named after its case).
TEST(Report, AListingVariableGoogleTestIgnoresChangesNothing) {
  live::IsolatedHome scratch;
  const fs::path reports = scratch.path() / "reports";
  const live::ProcessResult result = run_list_empty({{"VEK_BINARY", std::string(live::kDefaultToolPath)},
                                                     {"GTEST_LIST_TESTS", "1"},
                                                     {"GTEST_OUTPUT", "json:" + reports.string() + "/"}},
                                                    scratch.path());
  EXPECT_EQ(result.status.code, 0) << result.out.view();
  EXPECT_EQ(files_in(reports), (std::set<std::string>{"golden_live.golden_list_empty.json"})) << result.out.view();
}

TEST(Report, AFailureGivesTheCommandToPaste) {
  suite::SuiteOutcome run =
      suite::run(GOLDEN_LIVE, {"--gtest_filter=live.golden_unknown_cmd"}, silent_tool(), fs::current_path());
  const auto& result = run.cases.at("golden_unknown_cmd");
  ASSERT_FALSE(result.passed);
  const std::string failure = result.report["failures"][0]["failure"];
  EXPECT_NE(failure.find(kReproStart), std::string::npos) << failure;
  EXPECT_NE(failure.find(fmt::format(" {} live foobar\n  (its home was removed with the case: run the case again with "
                                     "--keep-homes, or LIVE_KEEP_HOMES=1, to keep it for this line)",
                                     FAKE_VEK)),
            std::string::npos)
      << failure;
  // Named from the repository's root wherever the build tree is, and
  // however the compiler was given the source (ccache gives it relative).
  EXPECT_TRUE(failure.starts_with("tests/golden_live.cpp:")) << failure;
}

/// Runs the unknown-command case against a tool that fails it after writing
/// "live foobar" on stdout, with `options` around the run.
suite::SuiteOutcome run_failing_case(const suite::RunOptions& options) {
  return suite::run(GOLDEN_LIVE, {"--gtest_filter=live.golden_unknown_cmd"}, echo_tool(), fs::current_path(), options);
}

// Whatever was planted where a failed case's output goes is replaced, and
// never written through.
TEST(Report, SavedOutputIsNeverWrittenThroughAPlantedLink) {
  struct Case {
    const char* name;
    std::string entry;  // in report-output/, a link to the target
    bool target_exists;
    std::string saved;  // what the entry holds afterwards
  };
  {
    live::IsolatedHome probe;
    std::error_code error;
    fs::create_symlink(probe.path() / "target", probe.path() / "link", error);
    // Windows grants it only with a privilege, and Wine not at all.
    if (error) GTEST_SKIP() << "symbolic links cannot be made here: " << error.message();
  }
  const Case cases[] = {
      {"a link at stdout", "golden_unknown_cmd.stdout", true, "live foobar\n"},
      {"a link at stderr", "golden_unknown_cmd.stderr", true, ""},
      {"a dangling link at stdout", "golden_unknown_cmd.stdout", false, "live foobar\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    live::IsolatedHome outside;
    const fs::path target = outside.path() / "target";
    if (c.target_exists) live::write_file(target, "precious\n");
    suite::RunOptions options;
    options.before_run = [&](const fs::path& scratch) {
      fs::create_directory(scratch / "report-output");
      fs::create_symlink(target, scratch / "report-output" / c.entry);
    };
    fs::file_type type = fs::file_type::none;
    std::string saved;
    options.before_cleanup = [&](const fs::path& tmpdir) {
      const fs::path entry = tmpdir.parent_path() / "report-output" / c.entry;
      type = fs::symlink_status(entry).type();
      if (type == fs::file_type::regular) saved = live::read_file(entry);
    };
    suite::SuiteOutcome run = run_failing_case(options);
    ASSERT_TRUE(run.cases.contains("golden_unknown_cmd")) << run.err;
    const std::string failure = run.cases.at("golden_unknown_cmd").report["failures"][0]["failure"];
    EXPECT_NE(failure.find("the tool's full output: "), std::string::npos) << failure;
    EXPECT_EQ(type, fs::file_type::regular);
    EXPECT_EQ(saved, c.saved);
    if (c.target_exists) {
      EXPECT_EQ(live::read_file(target), "precious\n");
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(target))) << "created through the link";
    }
  }
}

// A tool that floods every case leaves no more than the limit on saved
// output, in all: each stream's beginning, up to a quarter of the limit,
// until the run's room is used up, and each failure says how much it saved.
TEST(Report, SavedOutputStaysWithinItsLimit) {
  const suite::SuiteOutcome run =
      suite::run(GOLDEN_LIVE, {"--max-saved-output=4M"}, {{"VEK_BINARY", FAKE_VEK}, {"FAKE_VEK_FAULT", "stdout-3MB"}},
                 fs::current_path());
  ASSERT_FALSE(run.kept_output.empty()) << run.out.substr(0, 2000);
  std::uintmax_t total = 0;
  for (const auto& [name, size] : run.kept_output) {
    EXPECT_LE(size, 1u << 20) << name;
    total += size;
  }
  EXPECT_EQ(total, 4u << 20);
  const std::string limited =
      "saved from the beginning as far as the limit on saved output allows (--max-saved-output, 4 MiB in a run, a "
      "quarter of it for a stream)";
  std::size_t saved_some = 0;
  std::size_t saved_none = 0;
  for (const auto& [name, result] : run.cases) {
    if (result.passed) continue;
    const std::string failure = result.report["failures"][0]["failure"];
    SCOPED_TRACE(name);
    EXPECT_NE(failure.find(limited), std::string::npos) << failure.substr(0, 2000);
    saved_some += failure.find(".stdout (1048576 of 3000000 bytes)") != std::string::npos ? 1 : 0;
    saved_none += failure.find(".stdout (0 of 3000000 bytes)") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(saved_some, 4u);
  EXPECT_GT(saved_none, 0u);
}

#if defined(_WIN32)
// It rests on POSIX owners and modes; on Windows the saved-output base sits
// in the user's own temporary directory, and its ACL is not checked.
TEST(Report, OutputIsNotSavedWhereOthersMayWrite) { GTEST_SKIP() << "POSIX owners and modes"; }
#else
// A directory that others may write to could have links planted in it at
// any moment: nothing is saved there, and the case still fails for its own
// reason.
TEST(Report, OutputIsNotSavedWhereOthersMayWrite) {
  struct Case {
    const char* name;
    mode_t mode;
    std::optional<uid_t> owner;
    std::string why;
  };
  std::vector<Case> cases = {
      {"group-writable", 0775, std::nullopt, "writable by group or others (mode 775)"},
      {"world-writable", 0757, std::nullopt, "writable by group or others (mode 757)"},
  };
  if (::geteuid() == 0)
    cases.push_back({"another user's", 0755, 65534, "owned by uid 65534, not by this user (uid 0)"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dir;
    suite::RunOptions options;
    options.before_run = [&](const fs::path& scratch) {
      dir = scratch / "report-output";
      fs::create_directory(dir);
      fs::permissions(dir, static_cast<fs::perms>(c.mode));
      if (c.owner && ::chown(dir.c_str(), *c.owner, *c.owner) != 0) FAIL() << "chown " << dir;
    };
    suite::SuiteOutcome run = run_failing_case(options);
    ASSERT_TRUE(run.cases.contains("golden_unknown_cmd")) << run.err;
    const auto& result = run.cases.at("golden_unknown_cmd");
    EXPECT_FALSE(result.passed);
    EXPECT_TRUE(result.message.starts_with("an unknown subcommand should exit with 2")) << result.message;
    const std::string failure = result.report["failures"][0]["failure"];
    EXPECT_NE(failure.find("the tool's full output could not be saved: refusing " + dir.string() + ": " + c.why),
              std::string::npos)
        << failure;
    EXPECT_TRUE(run.kept_output.empty()) << "saved in a refused directory";
  }
}

#endif

/// The directory a suite's output names for the failed cases' full output.
std::optional<fs::path> saved_output_named(std::string_view out) {
  const std::string_view said = "the full output of the failed cases is in ";
  const std::size_t at = out.find(said);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t from = at + said.size();
  return fs::path(std::string(out.substr(from, out.find('\n', from) - from)));
}

#if !defined(_WIN32)
// What an ended suite left in the temporary directory goes beside a later
// run's cases, and the run says what it found and removed. The tool here
// waits for the leftover to go, so that the case outlasts the sweep.
TEST(Leftovers, GoBesideALaterRunsCasesWhichSaysWhatItRemoved) {
  live::IsolatedHome scratch;
  const fs::path tmp = scratch.path();
  const fs::path leftover = tmp / (live::kTempNames.leftover() + "probe");
  fs::create_directories(leftover / "a");
  live::write_file(leftover / "a/f", "x");
  const fs::path tool = tmp / "vek-after-the-sweep";
  live::write_file(tool,
                   "#!/bin/sh\n"
                   "i=0\n"
                   "while [ -e \"$LEFTOVER\" ] && [ $i -lt 2000 ]; do sleep 0.01; i=$((i+1)); done\n"
                   "exec \"$REAL_VEK\" \"$@\"\n");
  fs::permissions(tool, fs::perms::owner_all);
  const live::ProcessResult result = run_list_empty({{"VEK_BINARY", tool.string()},
                                                     {"REAL_VEK", std::string(live::kDefaultToolPath)},
                                                     {"LEFTOVER", leftover.string()}},
                                                    tmp);
  EXPECT_EQ(result.status.code, 0) << result.out.view();
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_NE(result.out.view().find("leftovers of ended suites in " + tmp.string() + ": 1 found and removed\n"),
            std::string::npos)
      << result.out.view();
}
#endif

// Without a report, failed cases' output goes to one directory per run
// under a private base in the temporary directory, named once at the end;
// only the last three runs' directories stay, besides the latest of each
// case run on its own. Each run's directory is its own, even when several
// suites run one case at once.
TEST(Report, SavedOutputKeepsTheLastThreeRunsAndEachCasesLatest) {
  live::IsolatedHome scratch;
  const fs::path tmp = scratch.path();
  Env env = silent_tool();  // it fails both list cases: the hints on stderr are missing
  for (const char* name : {"TMPDIR", "TMP", "TEMP"}) env.emplace_back(name, tmp.string());
  const auto run_failing = [&](const char* filter) {
    return live::run_process({GOLDEN_LIVE,
                              {std::string("--gtest_filter=") + filter},
                              env,
                              std::nullopt,
                              live::scaled(std::chrono::seconds(60))});
  };
  struct Run {
    const char* filter;
    const char* dir;  ///< where its output is saved
  };
  // Runs of several cases are numbered; a run of one case, as ctest makes,
  // replaces that case's last output alone.
  const Run runs[] = {
      {"live.golden_list_empty:live.golden_list_psyches_empty", "run-1"},
      {"live.golden_list_empty", "case-golden_live.golden_list_empty.1"},
      {"live.golden_list_empty:live.golden_list_psyches_empty", "run-2"},
      {"live.golden_list_psyches_empty", "case-golden_live.golden_list_psyches_empty.1"},
      {"live.golden_list_empty:live.golden_list_psyches_empty", "run-3"},
      {"live.golden_list_empty", "case-golden_live.golden_list_empty.2"},
      {"live.golden_list_empty:live.golden_list_psyches_empty", "run-4"},
      {"live.golden_list_empty:live.golden_list_psyches_empty", "run-5"},
  };
  fs::path base;
  for (const Run& run : runs) {
    SCOPED_TRACE(run.dir);
    const live::ProcessResult result = run_failing(run.filter);
    EXPECT_EQ(result.status.code, 1);
    const std::string_view out = result.out.view();
    const std::optional<fs::path> said = saved_output_named(out);
    ASSERT_TRUE(said) << out;
    const fs::path dir = *said;
    EXPECT_EQ(dir.filename(), run.dir) << out;
    if (base.empty()) base = dir.parent_path();
    EXPECT_EQ(dir.parent_path(), base);
    EXPECT_TRUE(fs::equivalent(base.parent_path(), tmp)) << base;
    EXPECT_TRUE(fs::exists(dir / "golden_list_empty.stdout") || fs::exists(dir / "golden_list_psyches_empty.stdout"));
  }
  EXPECT_EQ(files_in(base), (std::set<std::string>{"run-3", "run-4", "run-5", "case-golden_live.golden_list_empty.2",
                                                   "case-golden_live.golden_list_psyches_empty.1"}));
  EXPECT_EQ(files_in(base / "case-golden_live.golden_list_empty.2"),
            (std::set<std::string>{".lock", "golden_list_empty.stdout", "golden_list_empty.stderr"}));

  // Suites that run the same case at once (two checkouts, two presets) each
  // name a directory of their own, which holds their own output.
  constexpr int kAtOnce = 6;
  std::vector<std::future<live::ProcessResult>> together;
  for (int i = 0; i < kAtOnce; ++i) {
    together.push_back(std::async(std::launch::async, [&] { return run_failing("live.golden_list_empty"); }));
  }
  std::set<fs::path> named;
  for (auto& run : together) {
    const live::ProcessResult result = run.get();
    const std::optional<fs::path> said = saved_output_named(result.out.view());
    ASSERT_TRUE(said) << result.out.view();
    named.insert(*said);
  }
  EXPECT_EQ(named.size(), std::size_t{kAtOnce});
#if !defined(_WIN32)
  EXPECT_EQ(fs::status(base).permissions() & fs::perms::all, fs::perms::owner_all);

  // A base that others may write to could have been planted: nothing is saved there.
  fs::permissions(base, fs::perms::all);
  const live::ProcessResult refused = run_failing("live.golden_list_empty:live.golden_list_psyches_empty");
  EXPECT_NE(refused.out.view().find("the tool's full output could not be saved: refusing " + base.string()),
            std::string::npos)
      << refused.out.view();
  EXPECT_FALSE(fs::exists(base / "run-6"));
#endif
}

// Suites that fail at the same time, sharing the base, each save into a run
// directory of their own: runs of several cases, and runs of one case while
// another suite still holds that case's directory.
TEST(Report, ConcurrentSuitesTakeDistinctRunDirectories) {
  live::IsolatedHome scratch;
  Env env = silent_tool();
  for (const char* name : {"TMPDIR", "TMP", "TEMP"}) env.emplace_back(name, scratch.path().string());
  constexpr int kSuites = 24;
  std::vector<std::future<live::ProcessResult>> runs;
  for (int i = 0; i < kSuites; ++i) {
    runs.push_back(std::async(std::launch::async, [&, i] {
      return live::run_process({GOLDEN_LIVE,
                                {i % 2 == 0 ? "--gtest_filter=live.golden_list_empty:live.golden_list_psyches_empty"
                                            : "--gtest_filter=live.golden_list_psyches_empty:live.golden_list_empty"},
                                env,
                                std::nullopt,
                                live::scaled(std::chrono::seconds(120))});
    }));
  }
  std::multiset<std::string> dirs;
  for (auto& run : runs) {
    const live::ProcessResult result = run.get();
    const std::optional<fs::path> said = saved_output_named(result.out.view());
    ASSERT_TRUE(said) << result.out.view();
    dirs.insert(said->string());
  }
  for (const std::string& dir : dirs) EXPECT_EQ(dirs.count(dir), 1u) << dir << " was given to more than one suite";
}

// Reports and saved output under ctest: each case a run of its own, several
// at once, all into one directory of reports. Nothing one run wrote is lost
// to another.
TEST(Report, OneCaseRunsSideBySideKeepEveryReportAndOutput) {
  live::IsolatedHome scratch;
  const fs::path reports = scratch.path() / "reports";
  Env env = silent_tool();
  for (const char* name : {"TMPDIR", "TMP", "TEMP"}) env.emplace_back(name, scratch.path().string());
  env.emplace_back("GTEST_OUTPUT", "json:" + reports.string() + "/");
  const std::vector<std::string> names = golden_cases();
  std::vector<std::future<live::ProcessResult>> runs;
  for (const std::string& name : names) {
    runs.push_back(std::async(std::launch::async, [&, name] {
      return live::run_process(
          {GOLDEN_LIVE, {"--gtest_filter=live." + name}, env, std::nullopt, live::scaled(std::chrono::seconds(120))});
    }));
  }
  std::size_t failed = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const live::ProcessResult result = runs[i].get();
    const fs::path report = reports / fmt::format("golden_live.{}.json", names[i]);
    ASSERT_TRUE(fs::exists(report)) << result.out.view();
    const nlohmann::json parsed = nlohmann::json::parse(live::read_file(report));
    EXPECT_EQ(parsed["testsuites"][0]["testsuite"][0]["name"], names[i]);
    if (result.status.code == 0) continue;
    ++failed;
    EXPECT_TRUE(fs::exists(reports / "vek-live-output" / "golden_live" / (names[i] + ".stdout"))) << result.out.view();
  }
  EXPECT_GT(failed, 5u) << "a silent tool fails most cases";
}

/// Whether an --update-golden run said it rewrote `file`, and how: alone, or
/// in a list of files changed the same way.
testing::AssertionResult says_updated(const suite::SuiteOutcome& run, const fs::path& file, const std::string& change) {
  if (run.out.find("golden file updated: " + file.string() + "\n" + change) != std::string::npos) {
    return testing::AssertionSuccess();
  }
  const std::size_t listed = run.out.find("\n  " + file.string() + "\n");
  if (listed != std::string::npos) {
    const std::size_t group = run.out.rfind("golden file updated, the same change in ", listed);
    const std::size_t next = run.out.find("golden file updated", listed);
    const std::size_t shown = run.out.find("\n" + change, listed);
    if (group != std::string::npos && shown != std::string::npos && shown < next) return testing::AssertionSuccess();
  }
  return testing::AssertionFailure() << "no update of " << file << " with\n" << change << "\nin\n" << run.out;
}

TEST(UpdateGolden, RewritesOnlyWhatDiffersAndSaysWhat) {
  suite::reset_golden_copy(ALT_GOLDEN_DIR);
  const fs::path alt = alt_golden_dir();
  live::write_file(alt / "list_empty.stdout", "stale\n");
  live::write_file(alt / "pulse_wait_too_short.exitcode", "7\n");
  const std::string untouched = live::read_file(alt / "clear_psyche_none.exitcode");

  suite::SuiteOutcome first = run_reference(GOLDEN_LIVE_ALT, {"--update-golden"}, {{"CI", std::nullopt}});
  EXPECT_EQ(first.exit_code, 0) << first.out;
  EXPECT_TRUE(says_updated(first, alt / "list_empty.stdout", "--- before\n+++ after\n@@ -1,1 +0,0 @@\n-stale\n"));
  EXPECT_TRUE(says_updated(first, alt / "pulse_wait_too_short.exitcode", "exit code 7 \u2192 2\n"));
  EXPECT_EQ(first.out.find("not read by any case run"), std::string::npos) << first.out;
  EXPECT_EQ(live::read_file(alt / "list_empty.stdout"), live::read_file(live::golden_dir() / "list_empty.stdout"));
  EXPECT_EQ(live::read_file(alt / "pulse_wait_too_short.exitcode"), "2\n");
  EXPECT_EQ(live::read_file(alt / "clear_psyche_none.exitcode"), untouched);

  suite::SuiteOutcome second = run_reference(GOLDEN_LIVE_ALT, {});
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_EQ(files_in(alt), files_in(live::golden_dir())) << "temporary files left behind";
}

// The same change made to several files is shown once, with its lines, even
// a line that reads like a diff's header.
TEST(UpdateGolden, GroupsTheSameChangeWithEveryLineOfIt) {
  suite::reset_golden_copy(ALT_GOLDEN_DIR);
  const fs::path alt = alt_golden_dir();
  const std::vector<std::string> names = {"clear_psyche_none.snap", "list_empty.snap", "unknown_cmd.snap"};
  // Blessed here first, so that their command lines are this system's shell's
  // and only the change below differs.
  for (const std::string& name : names) fs::remove(alt / name);
  const Env update_env = {{"CI", std::nullopt}, {"LIVE_SNAPSHOTS", "present"}};
  ASSERT_EQ(run_reference(GOLDEN_LIVE_ALT, {"--update-golden"}, update_env).exit_code, 0);
  for (const std::string& name : names) {
    std::string text = live::read_file(alt / name);
    const std::size_t second_line = text.find('\n') + 1;
    text.insert(text.find('\n', second_line) + 1, "--- stdout2\n");  // after "exit code: ..."
    live::write_file(alt / name, text);
  }
  suite::SuiteOutcome run = run_reference(GOLDEN_LIVE_ALT, {"--update-golden"}, update_env);
  EXPECT_EQ(run.exit_code, 0) << run.out;
  std::string group = "golden file updated, the same change in 3 files:\n";
  for (const std::string& name : names) group += "  " + (alt / name).string() + "\n";
  EXPECT_NE(run.out.find(group + "---- stdout2\n"), std::string::npos) << run.out;
  suite::reset_golden_copy(ALT_GOLDEN_DIR);
}

// A missing golden directory is made; files that no case run reads are
// named, and kept.
TEST(UpdateGolden, MakesAMissingDirectoryAndNamesUnreadFiles) {
  const fs::path alt = alt_golden_dir();
  fs::remove_all(alt);
  suite::SuiteOutcome made =
      run_reference(GOLDEN_LIVE_ALT, {"--update-golden"}, {{"CI", std::nullopt}, {"LIVE_SNAPSHOTS", "present"}});
  EXPECT_EQ(made.exit_code, 0) << made.out;
  EXPECT_TRUE(says_updated(made, alt / "clear_psyche_none.exitcode", "exit code no file \u2192 0\n"));
  EXPECT_EQ(files_in(alt), files_in(live::golden_dir()));
  // A snapshot's command line is for the reader, in the shell of the system
  // it was written on: the rest is compared. A suite's pid of one or two
  // digits (Wine hands such pids out) is blessed as itself, not as [PID].
  const auto compared = [](const fs::path& file) {
    std::string text = live::read_file(file);
    if (file.extension() == ".snap") text.erase(0, text.find('\n'));
    const std::string_view before = "(pid ", after = ", since";
    for (std::size_t at = text.find(before); at != std::string::npos; at = text.find(before, at + 1)) {
      const std::size_t digits = text.find_first_not_of("0123456789", at + before.size()) - (at + before.size());
      if (digits >= 1 && digits <= 2 && text.compare(at + before.size() + digits, after.size(), after) == 0) {
        text.replace(at + before.size(), digits, "[PID]");
      }
    }
    return text;
  };
  for (const auto& entry : fs::directory_iterator(live::golden_dir())) {
    EXPECT_EQ(compared(alt / entry.path().filename()), compared(entry.path())) << entry.path();
  }
  // Blessed snapshots hold their case's output: checked against them, every case passes.
  EXPECT_EQ(run_reference(GOLDEN_LIVE_ALT, {}, {{"LIVE_SNAPSHOTS", "require"}}).exit_code, 0);

  live::write_file(alt / "retired_case.stdout", "old\n");
  // With a filter, the files the other cases read are only counted: every
  // file of the directory but those the one case read, however many cases
  // there are (snapshots are off in this run, so they are not counted).
  std::set<std::string> unread;
  for (const std::string& name : files_in(alt)) {
    if (fs::path(name).extension() != ".snap") unread.insert(name);
  }
  suite::SuiteOutcome one = run_reference(GOLDEN_LIVE_ALT, {"--update-golden", "--gtest_filter=live.golden_list_empty"},
                                          {{"CI", std::nullopt}});
  ASSERT_TRUE(one.cases.contains("golden_list_empty")) << one.out << one.err;
  std::istringstream read(one.cases.at("golden_list_empty").report.value("golden_files", std::string()));
  for (std::string file; read >> file;) EXPECT_EQ(unread.erase(file), 1u) << file;
  EXPECT_FALSE(unread.contains("list_empty.exitcode") || unread.contains("list_empty.stdout"));
  const bool one_file = unread.size() == 1;
  EXPECT_NE(one.out.find(fmt::format("{} golden file{} not read by the cases run (the filter left cases out, which may "
                                     "read {}; a run without a filter names any that no case reads)",
                                     unread.size(), one_file ? "" : "s", one_file ? "it" : "them")),
            std::string::npos)
      << one.out;
  EXPECT_EQ(one.out.find("golden file not read by any case run: "), std::string::npos) << one.out;
  // Without one, the stray file is named, checking and updating alike.
  for (const bool update : {true, false}) {
    SCOPED_TRACE(update);
    suite::SuiteOutcome all =
        run_reference(GOLDEN_LIVE_ALT,
                      update ? std::vector<std::string>{"--update-golden"} : std::vector<std::string>{},
                      {{"CI", std::nullopt}});
    EXPECT_NE(all.out.find((update ? "golden file not read by any case run: " : "golden file not read by any case: ") +
                           (alt / "retired_case.stdout").string() + "\n"),
              std::string::npos)
        << all.out;
    EXPECT_EQ(all.out.find("clear_psyche_none.exitcode"), std::string::npos) << all.out;
  }
  EXPECT_TRUE(fs::exists(alt / "retired_case.stdout"));
  suite::reset_golden_copy(ALT_GOLDEN_DIR);
}

TEST(UpdateGolden, NeverBlessesAWrongMarker) {
  suite::reset_golden_copy(ALT_GOLDEN_DIR);
  // A tool that exits 0 and prints nothing: the exit code and stdout goldens
  // of list_empty still match, but its stderr hint is missing.
  Env env = silent_tool();
  env.emplace_back("CI", std::nullopt);
  suite::SuiteOutcome run = suite::run(GOLDEN_LIVE_ALT, {"--update-golden", "--gtest_filter=live.golden_list_empty"},
                                       env, fs::current_path());
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.cases.at("golden_list_empty").message,
            "list_empty stderr should contain the D-10 hint, got: \n"
            "  looked for: \"No online live agents. Pass --all to include offline.\"");
  // The summary names the case and why nothing was written for it.
  EXPECT_EQ(run.out.find("all up to date"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("golden files: 1 case failed, and --update-golden wrote nothing for it "
                         "(fix the tool or the case, then update again):\n"
                         "  live.golden_list_empty: list_empty stderr should contain the D-10 hint, got: \n"),
            std::string::npos)
      << run.out;

  // Unfiltered, the snapshots that failed cases never got to are said to be
  // theirs, not orphans.
  env.emplace_back("LIVE_SNAPSHOTS", "present");
  suite::SuiteOutcome all = suite::run(GOLDEN_LIVE_ALT, {"--update-golden"}, env, fs::current_path());
  EXPECT_EQ(all.exit_code, 1);
  const fs::path snapshot = alt_golden_dir() / "list_empty.snap";
  EXPECT_NE(all.out.find("golden file not read: " + snapshot.string() +
                         " (its case, live.golden_list_empty, failed before it got that far)\n"),
            std::string::npos)
      << all.out;
  EXPECT_EQ(all.out.find("golden file not read by any case run: "), std::string::npos) << all.out;
  suite::reset_golden_copy(ALT_GOLDEN_DIR);
}

TEST(UpdateGolden, RefusedUnderCi) {
  suite::reset_golden_copy(ALT_GOLDEN_DIR);
  live::write_file(fs::path(ALT_GOLDEN_DIR) / "list_empty.stdout", "stale\n");
  suite::SuiteOutcome run = run_reference(GOLDEN_LIVE_ALT, {"--update-golden"}, {{"CI", "true"}});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("--update-golden is refused when CI is set"), std::string::npos) << run.err;
  EXPECT_TRUE(run.cases.empty());
  EXPECT_EQ(live::read_file(fs::path(ALT_GOLDEN_DIR) / "list_empty.stdout"), "stale\n");
}

}  // namespace
