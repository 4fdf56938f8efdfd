// What an interrupted suite must clean up before it ends: the runs it is
// running, with everything they started, and the files and directories it
// must not leave (homes, half-written golden files). When an interruption
// comes is each system's (console.h); what is done then is written here.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <vector>

namespace live {

namespace backend {
class StartedChild;
}

/// Held while a child is started or a clean-up is registered, so that an
/// interruption finds each either not yet there or registered, and while a
/// run's leftovers are swept, so that no new run starts in the middle.
[[nodiscard]] std::unique_lock<std::mutex> cleanup_lock();

/// Registers a started run, until untrack_run. The caller holds cleanup_lock().
void track_run(const backend::StartedChild* run, const std::unique_lock<std::mutex>& held);
void untrack_run(const backend::StartedChild* run, const std::unique_lock<std::mutex>& held);
/// The runs registered now. The caller holds cleanup_lock().
std::vector<const backend::StartedChild*> tracked_runs(const std::unique_lock<std::mutex>& held);

/// Files a clean-up leaves to the very end, removed right before the process
/// ends (placeholders that keep a path from being made again meanwhile).
using LastRemovals = std::vector<std::filesystem::path>;

/// Registers `action` to run on interruption (after every run is killed);
/// returns the key that forgets it. The caller holds cleanup_lock().
int track_cleanup(std::function<void(LastRemovals&)> action, const std::unique_lock<std::mutex>& held);
/// Forgets a clean-up; takes cleanup_lock() itself.
void untrack_cleanup(int key);

/// For an interrupted suite about to end: takes the lock for good, so that
/// no run starts and no home is made from now on; kills every run and
/// everything it started, waiting for them up to kKillBound; then runs every
/// registered clean-up and removes the files they left to the end.
void clean_up_for_exit();

}  // namespace live
