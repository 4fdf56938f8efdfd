// What linux.cc gives linux_cgroups.cc beyond the host's seam (host.h).
#pragma once

#include <sys/types.h>

#include <optional>

namespace live::host {

/// When process `pid` started, in clock ticks since boot: with its pid, what
/// tells it from a later process given the same pid. nullopt when it is gone.
std::optional<unsigned long long> process_start_time(pid_t pid);

}  // namespace live::host
