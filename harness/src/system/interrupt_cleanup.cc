// The registry of what an interrupted suite must clean up, shared by every
// system; each system's console file decides when that happens.
#include "live/interrupt.h"

#include <map>
#include <system_error>

#include "console.h"

namespace live {
namespace {

std::mutex registry_mutex;
std::vector<RunIdentity> runs;
std::map<int, std::function<void(LastRemovals&)>> cleanups;
int next_cleanup_key = 0;

}  // namespace

std::unique_lock<std::mutex> cleanup_lock() { return std::unique_lock(registry_mutex); }

void track_run(RunIdentity run, const std::unique_lock<std::mutex>&) { runs.push_back(std::move(run)); }

void untrack_run(ProcessId leader, const std::unique_lock<std::mutex>&) {
  std::erase_if(runs, [&](const RunIdentity& run) { return run.leader == leader; });
}

std::vector<RunIdentity> tracked_runs(const std::unique_lock<std::mutex>&) { return runs; }

int track_cleanup(std::function<void(LastRemovals&)> action, const std::unique_lock<std::mutex>&) {
  const int key = next_cleanup_key++;
  cleanups.emplace(key, std::move(action));
  return key;
}

void untrack_cleanup(int key) {
  std::lock_guard lock(registry_mutex);
  cleanups.erase(key);
}

void clean_up_for_exit(const std::function<void(const std::vector<RunIdentity>&)>& kill_runs) {
  // Never given back: no child is started and no home created between this
  // clean-up and the end of the process.
  static std::unique_lock<std::mutex> held(registry_mutex);
  kill_runs(runs);
  LastRemovals last;
  for (const auto& [key, action] : cleanups) action(last);
  std::error_code ignored;
  for (const auto& path : last) std::filesystem::remove(path, ignored);
}

}  // namespace live
