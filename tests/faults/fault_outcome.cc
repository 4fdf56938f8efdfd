#include "fault_outcome.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <signal.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/host.h"
#include "support/time_scale.h"
#include "system/process.h"

namespace suite {

// An underscore is added only after a letter or digit, so a leading quote leaves no trace: "'Fork'
// labels" becomes Fork_labels.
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

namespace {

/// How soon a killed process must be gone: the kill bound, and where the
/// host cannot tell a zombie from a live process (the generic one), as
/// long again for init to reap it, which takes a second or two here.
std::chrono::milliseconds gone_within() {
  return live::scaled(live::runs_held_by_group_alone() ? 2 * live::kKillBound : live::kKillBound);
}

}  // namespace

#if !defined(_WIN32)
namespace {

/// The pid file named by the FAKE_PIDS of process `pid`'s environment;
/// nullopt when it has none (cleared, or the process is gone).
std::optional<std::string> pid_file_of(unsigned long pid) {
  std::ifstream environment(fmt::format("/proc/{}/environ", pid));
  for (std::string entry; std::getline(environment, entry, '\0');) {
    if (entry.starts_with("FAKE_PIDS=")) return entry.substr(std::string_view("FAKE_PIDS=").size());
  }
  return std::nullopt;
}

/// Whether `pid` is one the row started: its environment names the row's
/// pid file, or, without one (cleared), it runs one of the rows' programs.
/// A listed pid whose process ended may have been given to another since.
bool started_by_row(unsigned long pid, const std::filesystem::path& pids) {
  if (const std::optional<std::string> named = pid_file_of(pid)) return *named == pids.string();
  std::string command;
  std::getline(std::ifstream(fmt::format("/proc/{}/comm", pid)), command);
  return command == "sleep" || command == "sh" || command == "fake_daemon" || command == "perl";
}

/// The processes whose environment names the row's pid file: those it
/// started that have not listed themselves yet, too.
std::vector<unsigned long> carrying_row(const std::filesystem::path& pids) {
  std::vector<unsigned long> found;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const unsigned long pid = std::stoul(name);
    if (pid_file_of(pid) == pids.string()) found.push_back(pid);
  }
  return found;
}

/// Stops every process listed in `pids`, or carrying it in its environment,
/// that is alive and the row's, looking again until a look finds none more
/// and the list has not grown meanwhile (what they start lists itself; a
/// chain whose every process forks the next and exits is seldom caught
/// alive by one look), then kills them all and waits for them: how many
/// there were. Bounded by gone_within().
std::size_t end_escaped(const std::filesystem::path& pids) {
  std::set<unsigned long> stopped;
  const auto until = std::chrono::steady_clock::now() + gone_within();
  std::error_code ignored;
  for (bool fresh = true; fresh && std::chrono::steady_clock::now() < until;) {
    const auto listed_before = std::filesystem::file_size(pids, ignored);
    fresh = false;
    std::vector<unsigned long> seen = carrying_row(pids);
    std::ifstream listed(pids);
    for (unsigned long pid; listed >> pid;) seen.push_back(pid);
    for (const unsigned long pid : seen) {
      if (stopped.contains(pid) ||
          live::process_ended(static_cast<live::ProcessId>(pid), std::chrono::milliseconds(0)) ||
          !started_by_row(pid, pids)) {
        continue;
      }
      ::kill(static_cast<pid_t>(pid), SIGSTOP);
      stopped.insert(pid);
      fresh = true;
    }
    if (std::filesystem::file_size(pids, ignored) != listed_before) fresh = true;
  }
  for (const unsigned long pid : stopped) ::kill(static_cast<pid_t>(pid), SIGKILL);
  for (const unsigned long pid : stopped) {
    EXPECT_TRUE(live::process_ended(static_cast<live::ProcessId>(pid), gone_within()))
        << "process " << pid << " outlived its SIGKILL";
  }
  return stopped.size();
}

}  // namespace
#endif

std::string as_this_host_says(std::string failure) {
  if (!live::runs_held_by_group_alone()) return failure;
  // Where only the tool's process group is looked in, the messages say so.
  constexpr std::string_view kNote = " (this host cannot find what left the group)";
  const std::pair<std::string_view, std::string> said[] = {
      {"the tool and everything it started were killed",
       fmt::format("the tool and everything in its process group were killed{}", kNote)},
      {"everything it started was killed", fmt::format("everything in its process group was killed{}", kNote)},
      {"and that process was killed",
       "and its process group was killed (this host cannot find a process that left the group)"},
  };
  for (const auto& [everywhere, here] : said) {
    if (const std::size_t at = failure.find(everywhere); at != std::string::npos) {
      failure.replace(at, everywhere.size(), here);
    }
  }
  return failure;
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
      EXPECT_NE(result.message.find(as_this_host_says(outcome.failure)), std::string::npos)
          << result.message.substr(0, 4000);
    }
  }
  EXPECT_EQ(run.left_in_tmpdir.size(), outcome.homes_left) << fmt::format("{}", fmt::join(run.left_in_tmpdir, " "));
  EXPECT_EQ(run.left_running, 0u) << "processes outlived the suite";
#if !defined(_WIN32)
  if (outcome.escapes) {
    EXPECT_GT(end_escaped(pids), 0u) << "no process the tool started outlived the run, as it does on this host";
    return;
  }
#endif
  std::ifstream started(pids);
  for (unsigned long pid; started >> pid;) {
    EXPECT_TRUE(live::process_ended(static_cast<live::ProcessId>(pid), gone_within()))
        << "process " << pid << " outlived the suite";
  }
}

}  // namespace suite
