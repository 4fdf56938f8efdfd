// One run of the suite: everything that lives as long as it does, held by
// the one object run_suite makes and hands to each case through its
// context (case_context.h). Nothing else in the suite layer outlives a case.
// A thread that a case starts has no context of its own: it reaches the run
// through the one pointer run_suite publishes while the run lasts
// (ActiveRun), so that its runs keep the run's settings.
#pragma once

#include <filesystem>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "live/case.h"
#include "suite/saved_output.h"
#include "suite/settings.h"

namespace live {

/// A golden file that --update-golden rewrote, and how: "exit code 7 → 2",
/// or a bounded diff of the old and new contents.
struct GoldenUpdate {
  std::filesystem::path path;
  std::string change;
  /// The lines the change removes and adds, without its headers, hunk
  /// positions and context: the same change made to many files has the same.
  std::string changed_lines;
};

/// A snapshot that differed from the tool's output, with its difference.
struct SnapshotDifference {
  std::filesystem::path path;
  std::string diff;
  std::string changed_lines;  ///< as GoldenUpdate's
};

class SuiteRun {
 public:
  SuiteRun(SuiteOptions options, std::span<const CaseEntry> cases, std::string_view filter, SavedOutput saved_output)
      : options_(std::move(options)), cases_(cases), filter_(filter), saved_output_(std::move(saved_output)) {}
  SuiteRun(const SuiteRun&) = delete;
  SuiteRun& operator=(const SuiteRun&) = delete;

  const SuiteSettings& settings() const { return options_.settings; }
  /// Whether golden files are rewritten instead of compared (--update-golden).
  bool updating() const { return options_.update; }
  std::span<const CaseEntry> cases() const { return cases_; }
  /// The filter as GoogleTest runs it, bare case names widened.
  const std::string& filter() const { return filter_; }
  SavedOutput& saved_output() { return saved_output_; }
  const SavedOutput& saved_output() const { return saved_output_; }

  /// Notes that a case read golden file `file_name`.
  void note_golden_read(std::string_view file_name);
  /// Every golden file some case of this run has read so far.
  std::set<std::string> golden_files_read() const;

  /// Notes each rewritten file, in update mode.
  void note_updates(std::vector<GoldenUpdate> updates);
  std::vector<GoldenUpdate> updates() const;

  void note_difference(SnapshotDifference difference);
  std::vector<SnapshotDifference> differences() const;

 private:
  const SuiteOptions options_;
  const std::span<const CaseEntry> cases_;
  const std::string filter_;
  SavedOutput saved_output_;
  /// What the cases note; they may run on several threads.
  mutable std::mutex mutex_;
  std::set<std::string> golden_files_read_;
  std::vector<GoldenUpdate> updates_;
  std::vector<SnapshotDifference> differences_;
};

/// Publishes `run` as the run of this process while it lives, for threads
/// that run no case of it (a case's own helper threads). One at a time.
class ActiveRun {
 public:
  explicit ActiveRun(SuiteRun& run);
  ~ActiveRun();
  ActiveRun(const ActiveRun&) = delete;
  ActiveRun& operator=(const ActiveRun&) = delete;

  /// The run published now; null outside run_suite (a unit test).
  static SuiteRun* get();
};

}  // namespace live
