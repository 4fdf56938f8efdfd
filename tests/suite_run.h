// Running a built golden suite as a child and reading what it reported, for
// the tests that check the suite itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "live/home.h"

namespace suite {

/// Variables set on top of the parent's environment; nullopt removes one.
using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

/// One case as the suite reported it.
struct CaseResult {
  bool passed = false;
  std::string message;    ///< the case's failure message, without the runner's framing
  nlohmann::json report;  ///< the case's entry in the JSON report
};

/// One run of a suite executable.
struct SuiteOutcome {
  int exit_code = 0;
  int signal = 0;  ///< the signal that ended the suite, if one did
  /// How long the suite ran, from its start until it and all it started
  /// had ended (not what the caller does before the scratch goes).
  std::chrono::steady_clock::duration took{};
  std::string out;
  std::string err;
  /// Processes the suite left running when it ended (found and killed by
  /// this process, which inherits them); a sound suite leaves none.
  std::size_t left_running = 0;
  std::map<std::string, CaseResult> cases;            ///< by case name, without the "live." prefix
  std::vector<std::string> left_in_tmpdir;            ///< entries of its private TMPDIR afterwards
  std::map<std::string, std::uintmax_t> kept_output;  ///< files the suite saved beside its report, with sizes
};

/// How to run a suite beyond its arguments and environment.
struct RunOptions {
  /// Run as this user (through setpriv; the caller is root), with the
  /// scratch directories handed over to it.
  std::optional<unsigned> as_user;  // POSIX only
  /// A command that starts the suite, given as its last arguments (a shell
  /// that changes a limit or an inherited disposition, then execs them).
  std::vector<std::string> wrapper;
  /// Called with the scratch directory, where the report and the saved
  /// output (report-output/) go, before the suite starts.
  std::function<void(const std::filesystem::path& scratch)> before_run;
  /// Called with the private TMPDIR before the scratch directory goes.
  std::function<void(const std::filesystem::path& tmpdir)> before_cleanup;
  /// The --gtest_output the suite is given instead of the scratch's report
  /// (relative: to the working directory); the run's cases are then not read.
  std::optional<std::string> output;
};

/// Runs `suite_binary` with `args` plus a JSON report, in `working_dir`, with
/// `env` on top of this process's environment (nullopt removes a variable)
/// and a private, empty TMPDIR. Snapshots are off unless `env` sets
/// LIVE_SNAPSHOTS.
SuiteOutcome run(const std::string& suite_binary, std::vector<std::string> args, Env env,
                 const std::filesystem::path& working_dir, const RunOptions& options = {});

/// The case names the suite `suite_binary` registers, in registry order, as
/// it lists them: the one list of cases the suite's own tests work from.
std::vector<std::string> registry_cases(const std::string& suite_binary);

/// Replaces `alt` with a fresh copy of the real golden directory, for the
/// suite built on a scratch copy of it.
void reset_golden_copy(const std::filesystem::path& alt);

/// The case's message: the failure text after the runner's "file:line" and
/// "Failed" lines, up to its trace.
std::string message_of(const std::string& failure);

}  // namespace suite
