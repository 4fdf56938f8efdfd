// What the suite cleans up when it is interrupted: the process groups of the
// tools it is running and the homes that exist. One watcher thread takes
// SIGINT, SIGTERM and SIGHUP for the whole process.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <mutex>

namespace live {

/// Held while a child is started or a home is created and registered, so
/// that the watcher finds each either not yet there or registered.
[[nodiscard]] std::unique_lock<std::mutex> cleanup_lock();

/// Registers the process group `pgid`, whose leader is not reaped yet (so
/// its number cannot be reused). The caller holds cleanup_lock().
void track_group(pid_t pgid, const std::unique_lock<std::mutex>& held);
/// Forgets the group; called before its leader is reaped.
void untrack_group(pid_t pgid);

/// Registers a home to remove on interruption. The caller holds cleanup_lock().
void track_home(const std::filesystem::path& home, const std::unique_lock<std::mutex>& held);
void untrack_home(const std::filesystem::path& home);

/// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread, and so in every
/// thread started after it, and starts the watcher. On the first of these
/// signals the watcher kills every registered group, removes every
/// registered home and ends the process by that same signal; a second signal
/// ends it at once. Call once, from main, before any other thread exists.
void watch_interrupts();

}  // namespace live
