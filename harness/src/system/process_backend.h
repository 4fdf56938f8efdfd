// The seam between the rules of a run (process.cc: the deadline, the grace,
// the cap, the order of finishing, the run's mark and environment, the
// errors' wording) and what each system does to start, watch and end a
// child: posix/process.cc and win32/process.cc.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "system/byte_buffer.h"
#include "system/process.h"

namespace live::backend {

using Clock = std::chrono::steady_clock;

/// The variable that marks every process of a run: inherited by whatever the
/// tool starts, whatever group or session it moves to.
inline constexpr std::string_view kRunMarkVariable = "LIVE_RUN_ID";

enum class Stream { out, err };
enum class Read { more, end, over_cap };

/// What the end of a run found still alive besides the child.
struct Leftovers {
  int killed = 0;                    ///< found alive and killed
  std::vector<ProcessId> survivors;  ///< still alive when the bound ran out
  bool group_only = false;           ///< only the run's process group was looked in
};

/// A started child and everything it starts, as the system holds them.
/// Until the run ends the child is not reaped, so that its id cannot be
/// given to another process.
class StartedChild {
 public:
  virtual ~StartedChild() = default;

  virtual ProcessId leader() const = 0;
  /// The run's mark in the child's environment.
  virtual const std::string& mark() const = 0;

  /// The child's end, if it has exited; never blocks.
  virtual std::optional<ExitStatus> poll_exit() = 0;
  /// Kills the child and everything it started that the system can reach at once.
  virtual void kill_all() const = 0;
  /// The child's end, waiting for it up to `bound`.
  virtual std::optional<ExitStatus> await_exit(std::chrono::milliseconds bound) = 0;

  /// Captures standard output into `out` and standard error into `err`,
  /// each up to `cap` bytes. Called once, before the first wait.
  virtual void capture_into(ByteBuffer& out, ByteBuffer& err, std::size_t cap) = 0;
  virtual bool open(Stream stream) const = 0;
  /// Stops reading `stream`; what was read is kept.
  virtual void close(Stream stream) = 0;
  /// Waits until a stream has something (bytes or its end), the child may
  /// have exited (unless `exited`), or `until`. False when waiting failed.
  virtual bool wait(std::optional<Clock::time_point> until, bool exited) = 0;
  /// Reads what the last wait found on `stream`; nullopt when it found none.
  /// A stream whose reading fails counts as empty and ended.
  virtual std::optional<Read> take(Stream stream) = 0;

  /// Kills and counts whatever the run left behind, except what belongs to
  /// one of `others`, the runs still active. Called with the clean-up lock
  /// held and the run no longer tracked; `exited` says whether the child
  /// has exited (it is then reaped).
  virtual Leftovers sweep(std::span<const StartedChild* const> others, bool exited) = 0;
  /// After the lock is given back: waits, bounded, for what `left` killed
  /// to end, moving those that do not into its survivors.
  virtual void settle(Leftovers& left) = 0;
  /// Reaps a child that exited only after the sweep.
  virtual void reap() = 0;
};

/// Once per process, before its first child (on POSIX also before
/// interruptions are watched): what the system needs for children to start
/// and be waited for as runs expect. Safe to call again.
void prepare_for_children();

/// Starts `spec` with `environment` ("NAME=value" entries, UTF-8) as its
/// whole environment and `mark` as its run's mark. Throws RunError, worded
/// by the fail_* helpers below.
std::unique_ptr<StartedChild> start_child(const ProcessSpec& spec, const std::vector<std::string>& environment,
                                          const std::string& mark);

/// contain_runs for this system.
Containment contain_runs(std::string_view prefix, bool cgroups, std::optional<std::uint64_t> max_processes);

/// This process's environment as "NAME=value" entries, UTF-8 (WTF-8 on Windows).
std::vector<std::string> parent_environment();
/// Whether two variable names name the same variable (without case on Windows).
bool same_variable(std::string_view a, std::string_view b);

/// For an interrupted suite, before it takes the lock every start holds:
/// kills what a start may be waiting for (a child born into a group that
/// something froze meanwhile), so that the lock comes free.
void free_waiting_starts();

/// Everything an interrupted suite's runs started that outlived their
/// kill_all(): killed, and waited for up to `until`.
void end_everything_else(std::span<const StartedChild* const> runs, Clock::time_point until);

/// "KILL" for SIGKILL; null for a number without a name (and on Windows).
const char* signal_abbrev(int signal);

/// The errors of starting a child, worded once for every system.
[[noreturn]] void fail_pipes(const ProcessSpec& spec, std::string_view why);
[[noreturn]] void fail_prepare(std::string_view why);
[[noreturn]] void fail_start(const ProcessSpec& spec, std::string_view why);

}  // namespace live::backend
