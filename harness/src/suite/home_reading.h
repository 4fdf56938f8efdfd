// The case's homes read just before a run of the tool and again after it,
// for the home section of its snapshot: what the run changed there.
#pragma once

#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "system/tree_state.h"

namespace live {

/// The homes as they were before a run. Taken only when a snapshot will
/// look at them (snapshots on, or updating), so a run with snapshots off
/// costs nothing more.
class HomeReading {
 public:
  /// Reads the current case's homes, or nothing when no snapshot will.
  static std::optional<HomeReading> before_run();

  /// Reads them again and keeps in the case's context what the run changed,
  /// or why it could not be told.
  /// The readings before are used up.
  void after_run();

 private:
  std::vector<std::pair<std::filesystem::path, TreeState>> before_;
};

}  // namespace live
