// What the suite cleans up when it is interrupted: the tools it is running,
// everything they started, and the files and directories it must not leave
// (homes, half-written golden files). On POSIX one watcher thread takes
// SIGINT, SIGTERM and SIGHUP for the whole process; on Windows the console's
// Ctrl-C, Ctrl-Break and close events do the same.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "live/process.h"

namespace live {

/// Held while a child is started or a clean-up is registered, so that the
/// watcher finds each either not yet there or registered, and while a run's
/// leftovers are swept, so that no new run starts in the middle.
[[nodiscard]] std::unique_lock<std::mutex> cleanup_lock();

/// A run that has started and whose leader is not reaped yet (so that its
/// pid, and its group's number, cannot be reused).
struct RunIdentity {
  ProcessId leader = 0;  ///< the tool, leader of its own process group
  std::string mark;      ///< the run's mark in the tool's environment
  void* job = nullptr;   ///< Windows: the job object that holds every process of the run
};

/// Registers a run. The caller holds cleanup_lock().
void track_run(RunIdentity run, const std::unique_lock<std::mutex>& held);
/// Forgets the run of `leader`. The caller holds cleanup_lock().
void untrack_run(ProcessId leader, const std::unique_lock<std::mutex>& held);
/// The runs registered now. The caller holds cleanup_lock().
std::vector<RunIdentity> tracked_runs(const std::unique_lock<std::mutex>& held);

/// Files a clean-up leaves to the very end, removed right before the process
/// ends (placeholders that keep a path from being made again meanwhile).
using LastRemovals = std::vector<std::filesystem::path>;

/// Registers `action` to run on interruption (after every run is killed);
/// returns the key that forgets it. The caller holds cleanup_lock().
int track_cleanup(std::function<void(LastRemovals&)> action, const std::unique_lock<std::mutex>& held);
/// Forgets a clean-up; takes cleanup_lock() itself.
void untrack_cleanup(int key);

/// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread, and so in every
/// thread started after it, and starts the watcher. On the first of these
/// signals the watcher kills every run and everything it started, runs every
/// registered clean-up and ends the process by that same signal; a second
/// signal ends it at once. Call once, from main, before any other thread
/// exists.
void watch_interrupts();

}  // namespace live
