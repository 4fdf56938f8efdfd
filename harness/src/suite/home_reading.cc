/*
 * Compares the case's homes before and after a tool run. before_run clears the last result and
 * reads the homes that still exist; after_run reads the same homes again and stores in the case's
 * context either the list of changes or one reason why there is none. Both take their limits from
 * the case's settings. after_run works once per reading, since it moves the earlier states out.
 */
#include "suite/home_reading.h"

#include <fmt/format.h>

#include "suite/case_context.h"
#include "suite/settings.h"
#include "suite/suite_run.h"
#include "system/process.h"

namespace live {
namespace {

TreeLimits home_limits() {
  const SuiteSettings& settings = case_settings();
  TreeLimits limits;
  limits.max_entries = settings.max_home_entries;
  // Unset, the byte limit stays at the TreeLimits default.
  if (settings.max_home_bytes) limits.max_bytes = *settings.max_home_bytes;
  return limits;
}

/// Why `state` cannot tell what changed, `when` ("before the run").
std::string unread(const TreeState& state, std::string_view when) {
  const SuiteSettings& settings = case_settings();
  switch (state.stop) {
    case TreeStop::entries:
      return fmt::format("{}, its home held more entries than one reading takes (--max-home-entries={})", when,
                         *settings.max_home_entries);
    case TreeStop::bytes:
      return fmt::format("{}, its home's files held more bytes than one reading takes ({}, --max-home-bytes)", when,
                         describe_size(*settings.max_home_bytes));
    case TreeStop::unreadable:
    case TreeStop::none: break;
  }
  return fmt::format("{}, its home could not be read: {}", when, state.incomplete);
}

}  // namespace

std::optional<HomeReading> HomeReading::before_run() {
  CaseContext& context = current_case();
  const SuiteRun* run = current_run();
  const bool wanted = case_settings().snapshots != SnapshotMode::off || (run != nullptr && run->updating());
  // Cleared even when no reading is wanted, so an earlier run's changes cannot pass for this
  // one's.
  context.home_changes.reset();
  context.home_unread.clear();
  if (!wanted) return std::nullopt;
  HomeReading reading;
  const TreeLimits limits = home_limits();
  for (const std::filesystem::path& home : context.homes_made) {
    std::error_code error;
    // symlink_status does not follow links, so a link put in a home's place is skipped too.
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(home, error))) continue;  // already removed
    reading.before_.emplace_back(home, read_tree_state(home, limits));
  }
  return reading;
}

void HomeReading::after_run() {
  CaseContext& context = current_case();
  const TreeLimits limits = home_limits();
  std::vector<TreeChange> changes;
  for (std::size_t i = 0; i < before_.size(); ++i) {
    auto& [home, before] = before_[i];
    // One home cut short discards the whole result, changes already gathered from earlier homes
    // included, as home_changes is set only at the end.
    if (before.stop != TreeStop::none) {
      context.home_unread = unread(before, "before the run");
      return;
    }
    TreeState after = read_tree_state(home, limits);
    std::error_code error;
    if (after.stop == TreeStop::unreadable && !std::filesystem::exists(std::filesystem::symlink_status(home, error))) {
      after = {};  // the tool removed its home itself: all of it is gone
    }
    if (after.stop != TreeStop::none) {
      context.home_unread = unread(after, "after the run");
      return;
    }
    for (TreeChange& change : tree_changes(std::move(before), std::move(after))) {
      // A second home's paths are told apart from the first's.
      if (i > 0) change.path = fmt::format("[HOME {}]/{}", i + 1, change.path);
      changes.push_back(std::move(change));
    }
  }
  // With no home read, home_changes stays reset, which differs from an empty list: homes were read
  // and nothing changed.
  if (!before_.empty()) context.home_changes = std::make_shared<const std::vector<TreeChange>>(std::move(changes));
}

}  // namespace live
