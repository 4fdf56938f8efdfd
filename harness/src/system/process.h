// Starting a child with all three standard streams on pipes and capturing
// what it writes, with nothing it starts outliving the run. Safe to use from
// several threads at once.
#pragma once

#if !defined(_WIN32)
#include <sys/types.h>
#endif

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "system/byte_buffer.h"

namespace live {

/// A process's id, as the system has it (pid_t; a DWORD on Windows).
#if defined(_WIN32)
using ProcessId = unsigned long;
#else
using ProcessId = pid_t;
#endif

/// The id of this process.
ProcessId current_process_id();

/// How a suite's runs are held, so that nothing a tool starts outlives its
/// run, as contain_runs decided it.
struct Containment {
  std::string kind;       ///< "cgroup", "job object" or "sweep"
  std::string said;       ///< for the suite's one line about it
  std::string leftovers;  ///< what was found and removed of ended suites' groups; empty: none
};

/// Decides once per process, before its first run, how its runs are held:
/// on Linux each in a cgroup v2 of its own where the system and this
/// process's rights allow it and `cgroups` says yes (with at most
/// `max_processes` processes each where the pids controller is there;
/// nullopt: no limit), the groups named from `prefix`; on Windows each in
/// a job object; elsewhere, and without a call, the sweep. Later calls give
/// the first answer.
Containment contain_runs(std::string_view prefix, bool cgroups, std::optional<std::uint64_t> max_processes);

/// A program could not be started or awaited. what() carries the system's
/// description of the cause.
class RunError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// How a child ended: with an exit code, or by a signal.
struct ExitStatus {
  /// Absent when a signal ended it. Windows has no signals: its exit code
  /// is 32 bits, read as signed, and a crash shows as its status code
  /// (-1073741819 for an access violation).
  std::optional<int32_t> code;
  int signal = 0;  ///< the signal number when `code` is absent
};

/// "SIGKILL" for SIGKILL; "signal N" for a number without a name.
std::string signal_name(int signal);

/// The exit code as a number, followed by the signal where one ended the
/// child, or what a well-known Windows status code stands for: "2", "-1
/// (killed by SIGKILL)", "-1073741819 (0xC0000005, access violation)".
std::string describe_exit(const ExitStatus& status);

/// Whether the child crashed: a signal ended it, or (Windows) it exited
/// with one of the well-known status codes of a crash.
bool crashed(const ExitStatus& status);

/// One child to start.
struct ProcessSpec {
  std::string program;            ///< path, used exactly as given
  std::vector<std::string> args;  ///< argv[1..]; argv[0] is `program`
  /// Applied in order on top of the parent's environment; a value of
  /// nullopt removes the variable.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  std::optional<std::filesystem::path> working_dir;
  /// The longest the child may run; when it passes, the child and
  /// everything it started are killed. nullopt: no limit.
  std::optional<std::chrono::milliseconds> timeout = std::nullopt;
  /// How long, once the child has exited, reading goes on while something
  /// the child started still holds an output pipe open.
  std::chrono::milliseconds grace{1000};
  /// The most bytes captured of each output stream; at one byte more the
  /// child and everything it started are killed. nullopt: no cap.
  std::optional<std::size_t> max_output = std::nullopt;
};

/// How long a killed process may take to end before the run gives up on it.
inline constexpr std::chrono::milliseconds kKillBound{2000};
/// How long killing what a run left behind may take; many processes die
/// slowly on a loaded machine.
inline constexpr std::chrono::milliseconds kSweepBound{5000};

/// What a child wrote and how it ended.
struct ProcessResult {
  ByteBuffer out;  ///< standard output bytes
  ByteBuffer err;  ///< standard error bytes
  ExitStatus status;
  bool timed_out = false;      ///< the timeout passed and everything was killed
  bool out_held_open = false;  ///< stdout was still open `grace` after the child exited
  bool err_held_open = false;  ///< the same for stderr
  bool out_over_cap = false;   ///< stdout went past max_output and everything was killed
  bool err_over_cap = false;   ///< the same for stderr
  /// The child itself was killed (at the deadline or the cap, or when it
  /// would not end), not only what it left: it had not exited by then.
  bool killed = false;
  /// Processes the child started that were still alive at the end of the
  /// run and were killed, and those that would not end within kKillBound.
  int leftovers_killed = 0;
  std::vector<ProcessId> survivors;
  /// The system could look only in the child's process group (the generic
  /// POSIX host): a process that left it was neither found nor killed.
  bool group_only = false;
};

/// Starts `spec` with stdin, stdout and stderr on pipes (and no other
/// descriptor or handle), closes stdin at once and drains both outputs until
/// end of file. Stops reading `grace` after the child's exit, or when the
/// timeout passes or a stream goes past its cap (then everything is killed
/// first). At the end every process the child started is killed and
/// reaped, so nothing outlives the run: on POSIX the child leads a process
/// group of its own and its environment carries a mark ("LIVE_RUN_ID"), and
/// the calling process becomes the subreaper of what its runs leave (while
/// one run is active, an orphan with no mark and in no run's group counts as
/// that run's, so a program that also starts children by other means must
/// not rely on those surviving a run); on Windows the child and everything
/// it starts are in a job of the run's own. Throws RunError when the child
/// cannot be started or awaited, or does not end once killed. A stream whose
/// reading fails is returned empty.
ProcessResult run_process(const ProcessSpec& spec);

/// Whether process `pid` has ended, or ends within `wait` (a kill takes
/// effect when the target is next scheduled). A zombie has ended; it only
/// waits to be reaped.
bool process_ended(ProcessId pid, std::chrono::milliseconds wait);

/// "1 GiB", "64 KiB" or "1000 bytes".
std::string describe_size(std::size_t bytes);

}  // namespace live
