// Which containment this build's runs get, for the tests whose outcome
// differs by host (docs/hosts.md).
#pragma once

#include <optional>

#include "suite/settings.h"
#include "system/process.h"

namespace live {

/// Whether runs are held by their process group alone (the generic POSIX
/// host): what leaves the group is beyond reach and outlives its run.
inline bool runs_held_by_group_alone() {
  return contain_runs(kTempNames.prefix, false, std::nullopt).kind == "process group";
}

}  // namespace live
