#include "suite/run_summary.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "live/golden.h"
#include "suite/registry.h"
#include "suite/selection.h"
#include "suite/snapshot.h"
#include "suite/suite_run.h"

namespace live {
namespace {

/// One file and what changed in it.
struct Change {
  std::filesystem::path path;
  std::string shown;          ///< the whole change
  std::string changed_lines;  ///< its removed and added lines alone
};

/// Files and what changed in each, shown with each distinct change once:
/// one file with its whole change, several with the list of files and the
/// lines the change removes and adds.
void print_grouped(std::string_view heading, const std::vector<Change>& changes) {
  std::vector<std::pair<std::string_view, std::vector<std::size_t>>> groups;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const std::string_view key = changes[i].changed_lines;
    auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == key; });
    if (group == groups.end()) {
      groups.push_back({key, {i}});
    } else {
      group->second.push_back(i);
    }
  }
  for (const auto& [key, members] : groups) {
    if (members.size() == 1) {
      const Change& change = changes[members.front()];
      fmt::print("{}: {}\n{}{}", heading, change.path.string(), change.shown, change.shown.ends_with('\n') ? "" : "\n");
      continue;
    }
    fmt::print("{}, the same change in {} files:\n", heading, members.size());
    for (const std::size_t i : members) fmt::print("  {}\n", changes[i].path.string());
    fmt::print("{}", key);
  }
}

/// The cases that failed in this process, each with its first failure's
/// first line.
std::vector<std::pair<std::string, std::string>> failed_cases() {
  std::vector<std::pair<std::string, std::string>> failed;
  const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
  for (int i = 0; i < unit.total_test_suite_count(); ++i) {
    const testing::TestSuite& suite = *unit.GetTestSuite(i);
    for (int j = 0; j < suite.total_test_count(); ++j) {
      const testing::TestInfo& test = *suite.GetTestInfo(j);
      if (!test.should_run() || !test.result()->Failed()) continue;
      std::string why = "failed";
      for (int k = 0; k < test.result()->total_part_count(); ++k) {
        const testing::TestPartResult& part = test.result()->GetTestPartResult(k);
        if (!part.failed()) continue;
        std::string_view message = part.message();
        // ADD_FAILURE's own first line says only that.
        if (message.starts_with("Failed\n")) message.remove_prefix(7);
        why = std::string(message.substr(0, message.find('\n')));
        break;
      }
      failed.emplace_back(fmt::format("{}.{}", suite.name(), test.name()), std::move(why));
    }
  }
  return failed;
}

/// After --update-golden: what was rewritten, and which cases failed, since
/// a case stops at its first failing check and nothing after it is compared
/// or written.
void print_update_summary(const SuiteRun& run) {
  const std::vector<GoldenUpdate> updated = run.updates();
  const std::vector<std::pair<std::string, std::string>> failed = failed_cases();
  if (updated.empty() && failed.empty()) fmt::print("golden files: all up to date\n");
  std::vector<Change> changes;
  for (const GoldenUpdate& file : updated) changes.push_back({file.path, file.change, file.changed_lines});
  print_grouped("golden file updated", changes);
  if (!failed.empty()) {
    std::vector<std::string> lines;
    for (const auto& [name, why] : failed) lines.push_back(fmt::format("  {}: {}", name, why));
    fmt::print(
        "golden files: {} case{} failed, and --update-golden wrote nothing for {} "
        "(fix the tool or the case, then update again):\n{}\n",
        failed.size(), failed.size() == 1 ? "" : "s", failed.size() == 1 ? "it" : "them", fmt::join(lines, "\n"));
  }
  // Stale perhaps, or read by cases the filter left out: named, never
  // deleted; counted only when a filter left cases out, which may read them.
  const std::vector<std::filesystem::path> unread = unread_golden_files(run);
  if (!unread.empty() && selected_count(run.filter(), run.cases()) < run.cases().size()) {
    fmt::print(
        "{} golden file{} not read by the cases run (the filter left cases out, which may read {}; a run "
        "without a filter names any that no case reads)\n",
        unread.size(), unread.size() == 1 ? "" : "s", unread.size() == 1 ? "it" : "them");
    return;
  }
  // A failed case stops before it reads the rest of its golden files: those
  // are not orphans.
  std::map<std::string, std::string> failed_by_golden_name;
  for (const auto& [name, why] : failed) {
    const std::string_view case_name = std::string_view(name).substr(name.find('.') + 1);
    failed_by_golden_name.emplace(snapshot_name(case_name), name);
  }
  for (const auto& path : unread) {
    const auto owner = failed_by_golden_name.find(path.stem().string());
    if (owner != failed_by_golden_name.end()) {
      fmt::print("golden file not read: {} (its case, {}, failed before it got that far)\n", path.string(),
                 owner->second);
    } else {
      fmt::print("golden file not read by any case run: {}\n", path.string());
    }
  }
}

}  // namespace

std::vector<std::filesystem::path> unread_golden_files(const SuiteRun& run) {
  std::vector<std::filesystem::path> unread;
  std::error_code error;
  const std::set<std::string> read = run.golden_files_read();
  for (const auto& entry : std::filesystem::directory_iterator(golden_dir(), error)) {
    // A directory below is another suite's golden directory, or nothing of ours.
    if (entry.is_directory(error)) continue;
    if (entry.path().extension() == ".snap" && run.settings().snapshots == SnapshotMode::off) continue;
    if (!read.contains(entry.path().filename().string())) unread.push_back(entry.path());
  }
  std::sort(unread.begin(), unread.end());
  return unread;
}

void print_run_summary(const SuiteRun& run, int result, bool whole) {
  if (const std::filesystem::path saved = run.saved_output().dir(); !saved.empty()) {
    fmt::print("the full output of the failed cases is in {}\n", saved.string());
  }
  if (!run.updating() && whole && result == 0 && selected_count(run.filter(), run.cases()) == run.cases().size()) {
    // Every case ran, and to its end: a golden file none of them read (a
    // snapshot of a case renamed, say) checks nothing, which should not go
    // unsaid. A case that failed may have stopped before reading its own.
    for (const auto& path : unread_golden_files(run)) {
      fmt::print("golden file not read by any case: {}\n", path.string());
    }
  }
  if (run.updating()) {
    print_update_summary(run);
  } else if (const std::vector<SnapshotDifference> differing = run.differences(); differing.size() > 1) {
    // Many snapshots often differ the same way (one reworded line): each
    // distinct difference once.
    std::vector<Change> changes;
    for (const SnapshotDifference& difference : differing) {
      changes.push_back({difference.path, difference.diff, difference.changed_lines});
    }
    fmt::print("{} snapshots differ from the tool's output:\n", differing.size());
    print_grouped("snapshot differs", changes);
  }
}

}  // namespace live
