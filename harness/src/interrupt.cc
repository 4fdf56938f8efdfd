#include "live/interrupt.h"

#include <pthread.h>
#include <unistd.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <system_error>
#include <thread>

#include "process_host.h"

namespace live {
namespace {

// Interrupted runs get this long to end; the suite is ending anyway.
constexpr std::chrono::seconds kInterruptKillBound{1};

std::mutex registry_mutex;
std::vector<RunIdentity> runs;
std::map<int, std::function<void(LastRemovals&)>> cleanups;
int next_cleanup_key = 0;

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t watched_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kSignals) sigaddset(&set, sig);
  return set;
}

// A second signal this soon after the first is the same request sent twice
// (coreutils' timeout signals the suite, then its whole process group), not
// an impatient second Ctrl-C.
constexpr std::chrono::milliseconds kSameRequest{1000};

/// After the first signal: a later one ends the process at once, even in the
/// middle of cleaning up.
[[noreturn]] void watch_again(sigset_t set, std::chrono::steady_clock::time_point first) {
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0 || std::chrono::steady_clock::now() - first < kSameRequest) continue;
    ::signal(sig, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
  }
}

[[noreturn]] void watch(sigset_t set) {
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  std::thread(watch_again, set, std::chrono::steady_clock::now()).detach();

  // The lock is never given back: no child is started and no home created
  // between this clean-up and the end of the process.
  std::unique_lock lock(registry_mutex);
  for (const RunIdentity& run : runs) {
    // The leader too: it may have left its group.
    ::kill(-run.leader, SIGKILL);
    ::kill(run.leader, SIGKILL);
  }
  host::kill_every_child(std::chrono::steady_clock::now() + kInterruptKillBound);
  LastRemovals last;
  for (const auto& [key, action] : cleanups) action(last);
  for (const auto& path : last) ::unlink(path.c_str());
  // Ends the process by the signal it was asked to end by.
  for (int s : kSignals) ::signal(s, SIG_DFL);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  std::abort();
}

}  // namespace

std::unique_lock<std::mutex> cleanup_lock() { return std::unique_lock(registry_mutex); }

void track_run(RunIdentity run, const std::unique_lock<std::mutex>&) { runs.push_back(std::move(run)); }

void untrack_run(pid_t leader, const std::unique_lock<std::mutex>&) {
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

void watch_interrupts() {
  host::prepare_for_children();
  const sigset_t set = watched_set();
  if (int err = pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
    throw std::system_error(err, std::system_category(), "cannot block the interrupt signals");
  }
  std::thread(watch, set).detach();
}

}  // namespace live
