#include "system/interrupt_cleanup.h"

#include <algorithm>
#include <map>
#include <system_error>

#include "system/process.h"
#include "system/process_backend.h"

namespace live {
namespace {

std::mutex registry_mutex;
std::vector<const backend::StartedChild*> runs;
std::map<int, std::function<void(LastRemovals&)>> cleanups;
int next_cleanup_key = 0;

}  // namespace

std::unique_lock<std::mutex> cleanup_lock() { return std::unique_lock(registry_mutex); }

void track_run(const backend::StartedChild* run, const std::unique_lock<std::mutex>&) { runs.push_back(run); }

void untrack_run(const backend::StartedChild* run, const std::unique_lock<std::mutex>&) { std::erase(runs, run); }

std::vector<const backend::StartedChild*> tracked_runs(const std::unique_lock<std::mutex>&) { return runs; }

int track_cleanup(std::function<void(LastRemovals&)> action, const std::unique_lock<std::mutex>&) {
  const int key = next_cleanup_key++;
  cleanups.emplace(key, std::move(action));
  return key;
}

void untrack_cleanup(int key) {
  std::lock_guard lock(registry_mutex);
  cleanups.erase(key);
}

void clean_up_for_exit() {
  backend::free_waiting_starts();
  // Never given back: no child is started and no home created between this
  // clean-up and the end of the process.
  static std::unique_lock<std::mutex> held(registry_mutex);
  for (const backend::StartedChild* run : runs) run->kill_all();
  // A process ends some time after it is killed, and until then its open
  // files and working directory may keep its home from being removed.
  backend::end_everything_else(runs, backend::Clock::now() + kKillBound);
  LastRemovals last;
  for (const auto& [key, action] : cleanups) action(last);
  std::error_code ignored;
  for (const auto& path : last) std::filesystem::remove(path, ignored);
}

}  // namespace live
