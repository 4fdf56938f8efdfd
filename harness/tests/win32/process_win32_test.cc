// What only Windows has to get right: the command line the C runtime parses
// back, environment names without case, a job that takes every process of
// a run with it, and crashes that end a run at once.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/paths.h"
#include "support/time_scale.h"
#include "system/process.h"

namespace {

using namespace std::chrono_literals;
using live::ProcessSpec;
using live::run_process;

// The first argument selects what the probe does, such as "args", "env" or "exit". The 30 s bound,
// scaled for the build, is generous so that the timing tests below can tell a prompt end from one
// forced by the deadline.
ProcessSpec probe(std::vector<std::string> args) {
  ProcessSpec spec{WIN_PROBE, std::move(args), {}, std::nullopt, live::scaled(std::chrono::milliseconds(30'000))};
  return spec;
}

TEST(Win32Process, EveryArgumentComesBackExactly) {
  // Windows hands a new process one string, which its runtime splits again. Backslashes are
  // literal except before a quote, where they pair up, so an argument that is quoted and ends in a
  // backslash needs that backslash doubled or it would escape the closing quote.
  const std::vector<std::string> args = {
      "plain",
      "two words",
      "tab\there",
      "",
      "quote\"inside",
      "\"",
      "\"\"",
      "trailing backslash\\",
      "trailing backslashes\\\\",
      "\\\\server\\share\\",
      "backslashes before a quote\\\\\"",
      "a\\\\b c",
      "no space\\",
      "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
      "--flag=\"x y\"",
      "new\nline",
  };
  std::vector<std::string> sent = {"args"};
  sent.insert(sent.end(), args.begin(), args.end());
  const live::ProcessResult result = run_process(probe(sent));
  ASSERT_EQ(result.status.code, 0);
  std::vector<std::string> received;
  std::string_view out = result.out.view();
  // Each argument comes back ended by a NUL, which keeps empty arguments and those with line feeds
  // apart: "a\0\0b\0" gives "a", "" and "b". `out` is a view into `result`, which must outlive the
  // loop.
  for (std::size_t end; (end = out.find('\0')) != std::string_view::npos; out.remove_prefix(end + 1)) {
    received.emplace_back(out.substr(0, end));
  }
  // Fatal, because the loop below indexes `received` by the positions of `args`.
  ASSERT_EQ(received.size(), args.size());
  for (std::size_t i = 0; i < args.size(); ++i) EXPECT_EQ(received[i], args[i]) << "argument " << i;
}

TEST(Win32Process, EnvironmentNamesIgnoreCase) {
  // A later override replaces an earlier one in another case, and an
  // inherited variable (Path is always there) in any case.
  ProcessSpec spec = probe({"env", "LIVE_CASE_PROBE"});
  // The two names differ only in case, so they are one variable. The later entry wins with its own
  // spelling, and the single line of output shows that the first was not passed along as well.
  spec.env = {{"Live_Case_Probe", "first"}, {"LIVE_CASE_PROBE", "second"}};
  live::ProcessResult result = run_process(spec);
  EXPECT_EQ(result.out.view(), "LIVE_CASE_PROBE=second\n");

  spec = probe({"env", "PATH"});
  spec.env = {{"path", "C:\\nowhere"}};
  result = run_process(spec);
  // The name comes back as "path", the override's spelling, although the probe was asked for PATH.
  EXPECT_EQ(result.out.view(), "path=C:\\nowhere\n");
}

TEST(Win32Process, AGrandchildHoldingThePipesEndsWithTheRun) {
  const auto start = std::chrono::steady_clock::now();
  const live::ProcessResult result = run_process(probe({"grandchild"}));
  // The grandchild keeps the output pipe open after the probe has exited, so a run that read until
  // end of file would last as long as the grandchild does.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "the run waited for the grandchild";
  EXPECT_EQ(result.status.code, 0);
  EXPECT_TRUE(result.out_held_open);
  EXPECT_TRUE(result.survivors.empty());
  // The probe's output is the grandchild's process id; anything that is not a number throws and
  // fails the test.
  const live::ProcessId grandchild = std::stoul(std::string(result.out.view()));
  EXPECT_TRUE(live::process_ended(grandchild, 2000ms)) << "pid " << grandchild << " outlived its run";
}

TEST(Win32Process, ACrashEndsTheRunAtOnceWithItsStatus) {
  const auto start = std::chrono::steady_clock::now();
  const live::ProcessResult result = run_process(probe({"crash"}));
  // No error box and no debugger: either would hold the run to its deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // Fatal, because the next line dereferences the optional code.
  ASSERT_TRUE(result.status.code);
  // The status 0xC0000005 read as a signed 32-bit number: 3221225477 - 4294967296 = -1073741819.
  EXPECT_EQ(*result.status.code, -1073741819);
  EXPECT_EQ(live::describe_exit(result.status), "-1073741819 (0xC0000005, access violation)");
  // A debugger would have written its report there, and outlived the crash.
  EXPECT_EQ(result.out.view(), "");
  EXPECT_EQ(result.leftovers_killed, 0);
}

TEST(Win32Process, ExitCodesAreThirtyTwoBitsSigned) {
  // Codes from 2^31 up wrap to negative, so 4294967295 becomes -1. 259 is STILL_ACTIVE, the value
  // Windows reports for a process that is still running, so a real exit with 259 must not be taken
  // for one.
  const struct {
    const char* code;
    int32_t expected;
  } cases[] = {{"0", 0}, {"3", 3}, {"4294967295", -1}, {"2147483648", INT32_MIN}, {"259", 259}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const live::ProcessResult result = run_process(probe({"exit", c.code}));
    EXPECT_EQ(result.status.code, c.expected);
  }
}

TEST(Win32Process, BatchFilesAndMissingProgramsAreRefusedClearly) {
  // Each message is a fragment to look for. The missing program's row stops at the colon, leaving
  // the reason after it open. "vek.BAT. " counts as a batch file because case does not matter and
  // Windows drops trailing dots and spaces from names.
  const struct {
    std::string program;
    std::string message;
  } cases[] = {
      {"C:\\tools\\vek.cmd", "cannot start C:\\tools\\vek.cmd: a batch file is run by cmd.exe"},
      {"vek.BAT. ", "a batch file is run by cmd.exe"},
      {"C:\\no\\such\\vek.exe", "cannot start C:\\no\\such\\vek.exe: "},
      {"", "cannot start the tool: its path is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    ProcessSpec spec = probe({});
    spec.program = c.program;
    try {
      run_process(spec);
      ADD_FAILURE() << "started";
    } catch (const live::RunError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(Win32Process, TheDeadlineAndTheCapKillTheWholeJob) {
  ProcessSpec spec = probe({"hold"});
  spec.timeout = 1000ms;
  const auto start = std::chrono::steady_clock::now();
  live::ProcessResult result = run_process(spec);
  EXPECT_TRUE(result.timed_out);
  // Well above the 1 s deadline, to leave time for the kill, yet far below the probe's usual 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // The echoed argument alone is 5000 bytes against a cap of 1000. The output kept is exactly the
  // cap, and the flag tells a cut-off output from one that happened to be that long.
  spec = probe({"args", std::string(5000, 'x')});
  spec.max_output = 1000;
  result = run_process(spec);
  EXPECT_TRUE(result.out_over_cap);
  EXPECT_EQ(result.out.size(), 1000u);
}

}  // namespace
