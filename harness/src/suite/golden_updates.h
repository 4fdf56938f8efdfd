// What --update-golden did, for the summary at the end of the run.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace live {

/// Update mode (golden_live --update-golden): off unless turned on.
void set_update_golden(bool on);

/// A golden file rewritten in update mode, and how: "exit code 7 → 2", or
/// a bounded diff of the old and new contents.
struct GoldenUpdate {
  std::filesystem::path path;
  std::string change;
};

/// The golden files rewritten so far in update mode.
std::vector<GoldenUpdate> updated_golden_files();

/// The files in the golden directory that no case run so far has read.
std::vector<std::filesystem::path> unread_golden_files();

}  // namespace live
