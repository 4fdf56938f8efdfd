// What the POSIX backend needs of the system beyond POSIX: keeping every
// process a run starts within reach, whatever it does with groups and
// sessions. Two hosts implement it: linux.cc with linux_cgroups.cc (/proc,
// pidfds, a subreaper, cgroups), and generic.cc, with only what macOS and
// the BSDs share with Linux (LIVE_POSIX_HOST=generic selects it on Linux).
#pragma once

#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "system/process_backend.h"
#include "system/unique_fd.h"

namespace live::host {

using backend::Clock;

/// Once per process, before its first child: where the system allows it,
/// this process becomes the one that orphaned descendants of its runs are
/// handed to.
void adopt_orphans();

/// Both ends of a new pipe, each close-on-exec from the moment it exists, in
/// `fds`; an errno on failure.
int open_pipe(int fds[2]);

/// Adds to `actions` that the child closes every descriptor above stderr, so
/// that nothing this process inherited reaches the tool. Returns an errno.
int close_other_descriptors(posix_spawn_file_actions_t* actions);

/// A descriptor that becomes readable once child `pid` has exited; invalid
/// where the system has none (the caller then asks at intervals).
UniqueFd open_exit_fd(pid_t pid);

/// Widens a pipe; a refusal only costs speed.
void widen_pipe(int fd);

/// Kills and reaps every process that `run` left behind: those of its group
/// and those, in any group or session, that carry its mark or, when no other
/// run is active, no mark at all. Never touches a process of one of
/// `others`. Its leader must already be reaped. Called with cleanup_lock()
/// held; gives up at `until`.
backend::Leftovers sweep_leftovers(const backend::StartedChild& run,
                                   std::span<const backend::StartedChild* const> others, Clock::time_point until);

/// Kills every process this process started and everything they started
/// (`runs`: the runs still active), for an interrupted suite about to end.
/// Gives up at `until`.
void kill_every_child(std::span<const backend::StartedChild* const> runs, Clock::time_point until);

/// Decides once per process, before its first run, how runs are contained:
/// where the system has cgroup v2 with cgroup.kill, `allowed` says yes and
/// this process may make groups and move itself between them (as root, or
/// in a delegated subtree), each run in a group of its own below one for
/// this process, `<prefix>runs-<pid>-<start time>` beside this process's
/// own group, limited to `max_processes` each where the pids controller is
/// there (nullopt: no limit); else the sweep. The groups of suites that have
/// ended are removed first, never those of one still running. Later calls
/// give the first answer; without a call, runs are swept. Where the system
/// has no cgroups (linux_cgroups.cc's absence), always the sweep.
Containment contain_runs(std::string_view prefix, bool allowed, std::optional<std::uint64_t> max_processes);

/// A run's own cgroup: its child is born inside, so that it and everything
/// it starts end at once.
class RunGroup {
 public:
  explicit RunGroup(std::filesystem::path dir);
  /// Removes it if it is still there and empty.
  ~RunGroup();
  RunGroup(const RunGroup&) = delete;
  RunGroup& operator=(const RunGroup&) = delete;

  /// Whether a process is in it now, exiting ones not counted (and this
  /// process, should a tool have moved it there).
  bool populated() const;
  /// The processes in it now; exiting ones may still be listed.
  std::vector<pid_t> members() const;
  /// Kills every process in it at once, forks in flight included; never
  /// while this process is inside.
  void kill() const;
  /// Kills what is in it, waits until the group says no process is left
  /// (up to `until`), then leaves it to be removed as the next run starts
  /// (or at the exit): the members still there when the bound ran out.
  std::vector<pid_t> end(Clock::time_point until);

 private:
  std::filesystem::path dir_;
  UniqueFd events_;       ///< its cgroup.events, open from the start
  bool emptied_ = false;  ///< ended with no process left, and handed on for removal
};

/// What a child starts with; process.cc gives it to posix_spawn, and
/// spawn_into_cgroup does the same by itself.
struct ChildSetup {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* working_dir;  ///< null: this process's
  int stdio[3];             ///< what becomes its standard input, output and error
};

/// What starting a child came to: an errno (0: it runs), whether a child
/// was made at all (false: the start itself was refused, and nothing ran),
/// and whether the system refused what a start inside a group takes (a
/// filter of system calls, as containers set): then nothing of the tool
/// ran, and a start by a move may work.
struct SpawnResult {
  int error = 0;
  bool made = true;
  bool refused = false;
};

/// Starts a child as `setup` says, born inside the cgroup open at `cgroup`,
/// its pid in `pid`.
SpawnResult spawn_into_cgroup(const ChildSetup& setup, int cgroup, pid_t& pid);

/// Whether spawn_into_cgroup may work here: clone3 is not refused. What the
/// child needs besides is found out as the first one starts.
bool can_start_inside();

/// Calls `spawn`, which starts the child and returns an errno, so that the
/// child starts inside a run group of its own when runs have them (one made
/// ahead, as the last run started, or now): `spawn` is given the group's
/// directory, open, to start the child in with spawn_into_cgroup, or -1
/// (start it as usual: it is born where this process is). Returns the
/// group, or null (the sweep then holds the run). Called with
/// cleanup_lock() held.
std::unique_ptr<RunGroup> spawn_in_group(const std::function<SpawnResult(int cgroup)>& spawn, int& spawn_error);

/// For an interrupted suite: kills every run group's processes and removes
/// the groups, up to `until`.
void end_run_groups(Clock::time_point until);

/// Kills every run group's processes at once, a child held frozen as it is
/// born included (so that its start returns); taking no lock a start holds.
void kill_run_groups();

/// Whether the foreground of the suite's terminal is with the suite: with
/// its own process group, with a run's (a group led by a child of the
/// suite) or with a group no process is left in (a run's, ended). False
/// without a terminal, or when the suite did not hold it as it began to
/// watch for interruptions. Asked as a run starts.
bool foreground_with_suite();

/// Gives the foreground of the suite's terminal back to the suite's process
/// group, should run `run` have taken it (tcsetpgrp), so that Ctrl-C reaches
/// the suite again: only when it was with the suite as the run started
/// (`held`, from foreground_with_suite()) and the group holding it now is
/// the run's own or has no process left. A group still alive took it
/// otherwise, and keeps it: the shell the suite was moved to the background
/// from. Does nothing without a terminal.
void take_back_terminal(bool held, pid_t run);

/// Opens directory `name` of `dir` with `flags` without crossing into
/// another mount or following a link: -1 with EXDEV when `name` is a mount
/// point (or, where the system cannot tell, on another device).
int open_directory_below(int dir, const char* name, int flags);

/// lstat() of `path`, and whether it is the root of a mount (bind mounts of
/// the same file system included) where the system can tell in the same
/// call; 0 or an errno.
int stat_entry(const std::filesystem::path& path, struct stat& st, bool& mount_root);

/// Appends to `entries` each entry of directory `dir` but "." and "..", as
/// its d_type byte, its name and a NUL, reading from the directory's current
/// position to its end; `scratch` is room the system may read into. False
/// (errno set) when reading fails.
bool read_directory(int dir, std::vector<char>& scratch, std::string& entries);

/// "KILL" for SIGKILL; null for a number without a name.
const char* signal_abbrev(int signal);

/// Whether `pid` is alive: any of its threads runs.
bool process_running(pid_t pid);

/// Where the directory or file open as `fd` is now, if the system can tell.
std::optional<std::filesystem::path> path_of_descriptor(int fd);

/// A path by which this process may open the file open as `fd` anew, to
/// write it from the start, even once that file has no name; nullopt where
/// the system has none.
std::optional<std::filesystem::path> reopenable_path(int fd);

}  // namespace live::host
