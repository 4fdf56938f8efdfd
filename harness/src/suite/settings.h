// The suite's run-time settings, and the options and variables they are
// read from before the first case runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "system/home_dir.h"

namespace live {

/// A third of ctest's limit for one case, so that the run, its clean-up and
/// the saving of its output all end well before ctest's limit does.
inline constexpr std::chrono::seconds kDefaultTimeout{30};
/// How long output pipes may stay open after the tool has exited.
inline constexpr std::chrono::milliseconds kOutputGrace{1000};
/// The most a suite run spends on the leftovers of ended ones (homes too
/// large to remove in time), beside its cases (leftover_sweep.h).
inline constexpr std::chrono::seconds kLeftoverBudget{2};
/// The most a run may write to each stream. Far above any real answer of
/// vek, and low enough that both streams and their saved copies fit in the
/// memory and disk of a CI machine.
inline constexpr std::size_t kDefaultMaxOutput = std::size_t{1} << 30;

/// When a case's output is checked against its snapshot file.
enum class SnapshotMode {
  off,      ///< never
  present,  ///< when the case has one (the default)
  require,  ///< always: a case without one fails
};

/// The most a reading of a case's home may take, before and after each run,
/// for its snapshot's home section: entries, and bytes read from its files.
/// Far above any home of vek's, and low enough to read in milliseconds.
inline constexpr std::size_t kDefaultMaxHomeEntries = 10000;
inline constexpr std::size_t kDefaultMaxHomeBytes = std::size_t{64} << 20;

/// The most processes one run may have at once where each run has a cgroup
/// with the pids controller: far above what vek starts, far below what a
/// fork bomb would take of the machine.
inline constexpr std::size_t kDefaultMaxProcesses = 4096;

/// The most of the tool's output one suite run saves for its failed cases,
/// in all; each stream is saved from its beginning, up to a quarter of it,
/// so that one flooding case leaves room for others. Without it a tool that
/// floods every case would leave the capture's cap on disk for each (1 GiB
/// a stream), where the temporary directory is often memory.
inline constexpr std::size_t kDefaultMaxSavedOutput = std::size_t{256} << 20;

/// How many times --update-golden runs a case again before it writes the
/// case's snapshot, to show that the output does not vary by itself.
inline constexpr int kDefaultSnapshotRuns = 2;

struct SuiteSettings {
  /// The longest one run of the tool may take; nullopt: no limit.
  std::optional<std::chrono::seconds> timeout = kDefaultTimeout;
  /// The most bytes captured per stream of one run; nullopt: no cap.
  std::optional<std::size_t> max_output = kDefaultMaxOutput;
  /// The suite's program as it was started, for commands a failure suggests.
  std::string program;
  /// Keep every home instead of removing it, and name it with its case.
  bool keep_homes = false;
  SnapshotMode snapshots = SnapshotMode::present;
  int snapshot_runs = kDefaultSnapshotRuns;
  /// The most entries, and bytes of files, one reading of a home takes;
  /// nullopt: no limit.
  std::optional<std::size_t> max_home_entries = kDefaultMaxHomeEntries;
  std::optional<std::size_t> max_home_bytes = kDefaultMaxHomeBytes;
  /// The most bytes of output saved for the failed cases of this run, in
  /// all; nullopt: no limit.
  std::optional<std::size_t> max_saved_output = kDefaultMaxSavedOutput;
  /// Each run in a cgroup of its own where the system allows it; off: the
  /// sweep alone.
  bool cgroups = true;
  /// The most processes one run may have, where its cgroup can say so;
  /// nullopt: no limit.
  std::optional<std::size_t> max_processes = kDefaultMaxProcesses;
  /// The variables the tool's fixtures read that are set, with their values,
  /// carried into the commands a failure suggests.
  std::vector<std::pair<std::string, std::string>> tool_environment;
};

/// How the names of the suite's homes and saved output begin in the
/// temporary directory.
inline constexpr TempNames kTempNames{"vek-live-"};

/// What the suite's own options and variables ask for.
struct SuiteOptions {
  SuiteSettings settings;
  bool update = false;  ///< --update-golden
  bool help = false;    ///< --help, -h or -?: list the options, run nothing
};

/// Why the options given cannot be used: what to say after the program's
/// name, and the exit status.
struct UsageError {
  std::string message;
  int status = 2;
};

/// The suite's options as --help lists them.
extern const std::string_view kOptionsHelp;

/// Reads the suite's options from `args` (what GoogleTest left of the
/// command line, without the program) and each setting's variable through
/// `variable` (LIVE_TIMEOUT, LIVE_MAX_OUTPUT, LIVE_KEEP_HOMES,
/// LIVE_SNAPSHOTS, LIVE_SNAPSHOT_RUNS, LIVE_MAX_HOME_ENTRIES,
/// LIVE_MAX_HOME_BYTES, LIVE_CGROUPS, LIVE_MAX_PROCESSES), an option winning over its
/// variable; the variables named in `tool_environment` that are set are
/// kept with their values. Any other argument, or a bad value, is a usage
/// error (status 2); --update-golden with CI set is refused (status 1).
std::variant<SuiteOptions, UsageError> parse_suite_options(std::span<const std::string_view> args,
                                                           const std::function<const char*(const char*)>& variable,
                                                           std::span<const std::string_view> tool_environment = {});

/// A timeout in whole seconds, "0" meaning no limit. nullopt with `error`
/// set for anything else.
std::optional<std::optional<std::chrono::seconds>> parse_timeout(std::string_view text, std::string* error);

/// A size in bytes, or with a suffix K, M or G (KiB, MiB, GiB); "0" meaning
/// no cap. nullopt with `error` set for anything else.
std::optional<std::optional<std::size_t>> parse_size(std::string_view text, std::string* error);

/// "off", "present" or "require". nullopt with `error` set for anything else.
std::optional<SnapshotMode> parse_snapshot_mode(std::string_view text, std::string* error);

/// A count of entries, "0" meaning no limit. nullopt with `error` set for
/// anything else.
std::optional<std::optional<std::size_t>> parse_entries(std::string_view text, std::string* error);
/// The same, for a count of processes.
std::optional<std::optional<std::size_t>> parse_processes(std::string_view text, std::string* error);

/// A count of runs from 0 to 100. nullopt with `error` set for anything else.
std::optional<int> parse_runs(std::string_view text, std::string* error);

/// Yes or no: 1/0, true/false, yes/no, on/off in any case; empty is no.
/// nullopt with `error` set for anything else.
std::optional<bool> parse_switch(std::string_view text, std::string* error);

}  // namespace live
