/*
 * Collects what the cases note during a run, from any thread, under one mutex, and publishes the
 * run itself through an atomic pointer. The getters return copies made under the lock, so a caller
 * can walk one while other threads go on noting.
 */
#include "suite/suite_run.h"

#include <atomic>

namespace live {
namespace {

std::atomic<SuiteRun*> active_run{nullptr};

}  // namespace

ActiveRun::ActiveRun(SuiteRun& run) { active_run = &run; }

// Resets to null, not to an earlier run, so nesting two would leave none published.
ActiveRun::~ActiveRun() { active_run = nullptr; }

SuiteRun* ActiveRun::get() { return active_run; }

void SuiteRun::note_golden_read(std::string_view file_name) {
  std::lock_guard lock(mutex_);
  golden_files_read_.emplace(file_name);
}

std::set<std::string> SuiteRun::golden_files_read() const {
  std::lock_guard lock(mutex_);
  return golden_files_read_;
}

void SuiteRun::note_updates(std::vector<GoldenUpdate> updates) {
  std::lock_guard lock(mutex_);
  for (GoldenUpdate& update : updates) updates_.push_back(std::move(update));
}

std::vector<GoldenUpdate> SuiteRun::updates() const {
  std::lock_guard lock(mutex_);
  return updates_;
}

void SuiteRun::note_difference(SnapshotDifference difference) {
  std::lock_guard lock(mutex_);
  differences_.push_back(std::move(difference));
}

std::vector<SnapshotDifference> SuiteRun::differences() const {
  std::lock_guard lock(mutex_);
  return differences_;
}

}  // namespace live
