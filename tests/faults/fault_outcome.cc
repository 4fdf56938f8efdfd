#include "fault_outcome.h"

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/time_scale.h"
#include "system/process.h"

namespace suite {

std::string row_test_name(std::string_view row_name) {
  std::string name;
  for (const char c : row_name) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum) {
      name += c;
    } else if (!name.empty() && name.back() != '_') {
      name += '_';
    }
  }
  while (!name.empty() && name.back() == '_') name.pop_back();
  return name;
}

void expect_outcome(const SuiteOutcome& run, const Outcome& outcome, const std::filesystem::path& pids) {
  EXPECT_LT(run.took, live::scaled(kFaultRunBound));
  EXPECT_EQ(run.signal, outcome.suite_signal) << run.out << run.err;
  if (outcome.suite_signal == 0) {
    const int expected_exit = outcome.suite_exit >= 0 ? outcome.suite_exit : outcome.failure.empty() ? 0 : 1;
    EXPECT_EQ(run.exit_code, expected_exit) << run.out << run.err;
  }
  if (outcome.no_case_runs) {
    EXPECT_TRUE(run.cases.empty());
  } else if (run.cases.size() != 1) {
    ADD_FAILURE() << "expected one case in the report\n" << run.out << run.err;
  } else {
    const CaseResult& result = run.cases.begin()->second;
    if (outcome.failure.empty()) {
      EXPECT_TRUE(result.passed) << result.message;
    } else {
      EXPECT_FALSE(result.passed);
      EXPECT_NE(result.message.find(outcome.failure), std::string::npos) << result.message.substr(0, 4000);
    }
  }
  EXPECT_EQ(run.left_in_tmpdir.size(), outcome.homes_left) << fmt::format("{}", fmt::join(run.left_in_tmpdir, " "));
  EXPECT_EQ(run.left_running, 0u) << "processes outlived the suite";
  std::ifstream started(pids);
  for (unsigned long pid; started >> pid;) {
    EXPECT_TRUE(live::process_ended(static_cast<live::ProcessId>(pid), live::scaled(std::chrono::seconds(2))))
        << "process " << pid << " outlived the suite";
  }
}

}  // namespace suite
